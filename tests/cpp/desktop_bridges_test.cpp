// The opener and notification bridges, against the session bus the test command starts
// (a mock notification service from python3-dbusmock, which logs every call), and the app
// bridge's key for this computer.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "calls.hpp"
#include "fw/app.hpp"
#include "fw/app_bridge.hpp"
#include "fw/notification_bridge.hpp"
#include "fw/opener.hpp"
#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "fw/task_pool.hpp"

namespace fw {
namespace {

using namespace std::chrono_literals;
using calls::answer;
using calls::call;

// The links and the opener bridge take web and mail addresses; the sign-in takes web ones only.
TEST(Opener, WhichAddressesLeaveTheApplication) {
  const std::string not_any = "Only web and mail addresses can be opened.";
  const std::string not_web = "Only web addresses (http or https) can be opened.";
  struct case_ {
    const char* url;
    bool any;  // check_url
    bool web;  // check_web_url
  } cases[] = {
      {"https://example.com/a?b=1", true, true},
      {"HTTP://example.com", true, true},
      {"mailto:me@example.com", true, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,<script>alert(1)</script>", false, false},
      {"ftp://example.com/", false, false},
      {"app://vistrel/index.html", false, false},
      {"httpx://example.com", false, false},
      {"http", false, false},
      {"/etc/passwd", false, false},
      {"example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto any = check_url(c.url);
    EXPECT_EQ(any.has_value(), c.any);
    const auto web = check_web_url(c.url);
    EXPECT_EQ(web.has_value(), c.web);
    // Refused addresses never reach the desktop: the open calls give the same text.
    if (!c.any) {
      EXPECT_EQ(any.error().text, not_any);
      auto opened = open_url(c.url);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, not_any);
    }
    if (!c.web) {
      EXPECT_EQ(web.error().text, not_web);
      auto opened = open_web_url(c.url);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, not_web);
    }
  }
}

TEST(Opener, BridgeChecksItsArguments) {
  task_pool pool(1);
  auto b = make_opener_bridge(pool);
  struct case_ {
    const char* op;
    const char* args;
    const char* text;
  } cases[] = {
      {"open_url", "{}", "Give the url to open as text."},
      {"open_url", R"({"url":"file:///etc/passwd"})", "Only web and mail addresses can be opened."},
      {"open_path", R"({"path":"relative/file"})", "Give the full path to open."},
      {"open_path", R"({"path":"/nonexistent/vistrel-test"})", "Nothing exists at /nonexistent/vistrel-test."},
      {"reveal_item", R"({"path":7})", "Give the path to open as text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const answer a = call(*b, c.op, nlohmann::json::parse(c.args));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.text);
  }
  invocation inv{"plugin:opener|nope", nlohmann::json::object(), responder([](bool, std::string) {}), {}};
  EXPECT_FALSE(b->handle("nope", inv));
}

// The main thread hands the work over and goes on; the answer comes from the pool, even after
// the bridge is gone.
TEST(Opener, OperationsRunOnThePool) {
  task_pool pool(1);
  std::promise<void> release;
  pool.submit([gate = release.get_future().share()](std::stop_token) { gate.wait(); });  // the only worker, busy
  auto b = make_opener_bridge(pool);
  auto pending = calls::send(*b, "open_path", {{"path", "/nonexistent/vistrel-test"}});
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "answered on the calling thread";
  b.reset();
  release.set_value();
  const answer a = calls::settle(pending);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Nothing exists at /nonexistent/vistrel-test.");
}

// A file manager on the session bus that takes ShowItems and never answers.
class silent_file_manager {
 public:
  silent_file_manager() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // Calls are dispatched on this context, which only calls() turns.
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* call, gpointer self) {
          static_cast<silent_file_manager*>(self)->held_.push_back(call);  // kept, unanswered
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      named_ = reply == 1;  // the primary owner
      g_variant_unref(owned);
    }
  }
  ~silent_file_manager() {
    for (GDBusMethodInvocation* call : held_)
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "test over");
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    g_main_context_unref(context_);
  }
  silent_file_manager(const silent_file_manager&) = delete;
  silent_file_manager& operator=(const silent_file_manager&) = delete;

  bool ready() const { return named_ && registration_ != 0; }

  // How many ShowItems calls have arrived, waiting up to a few seconds for the first.
  std::size_t calls() {
    for (int i = 0; i < 500 && held_.empty(); ++i) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (held_.empty()) g_usleep(10'000);
    }
    return held_.size();
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool named_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

TEST(Opener, RevealEndsWhenTheApplicationCloses) {
  silent_file_manager manager;
  ASSERT_TRUE(manager.ready()) << "no session bus, or another file manager owns the name";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vistrel-reveal-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";

  task_pool pool(1);
  auto b = make_opener_bridge(pool);
  auto pending = calls::send(*b, "reveal_item", {{"path", file.string()}});
  ASSERT_EQ(manager.calls(), 1u);
  // Without the stop it would wait out the call's time-out, then open the folder instead: another answer.
  pool.request_stop();
  const answer a = calls::settle(pending);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, stopped_text);
  std::filesystem::remove(file);
}

TEST(Notifications, PermissionIsGrantedAndANotificationReachesTheService) {
  task_pool pool(1);
  auto b = make_notification_bridge(pool, "VISTREL", "com.vistrel.desktop.desktop");
  EXPECT_EQ(call(*b, "is_permission_granted", {}).payload, "true");
  EXPECT_EQ(call(*b, "request_permission", {}).payload, R"("granted")");
  EXPECT_EQ(call(*b, "notify", nlohmann::json::object()).payload, "A notification needs a title.");

  const answer a = call(*b, "notify", {{"title", "VISTREL"}, {"body", "Notifications are working."}});
  ASSERT_TRUE(a.ok) << a.payload;
  if (const char* log = std::getenv("VISTREL_NOTIFY_LOG")) {
    std::stringstream seen;
    seen << std::ifstream(log).rdbuf();
    EXPECT_NE(seen.str().find("Notifications are working."), std::string::npos) << seen.str();
  }
}

// Bodies become markup only on servers that read it; what the visitor typed must show as typed.
TEST(Notifications, BodyTextEscapesAsMarkup) {
  const struct {
    const char* text;
    const char* markup;
  } cases[] = {
      {"Rock & Roll", "Rock &amp; Roll"},
      {"<b>Ana</b> <3", "&lt;b&gt;Ana&lt;/b&gt; &lt;3"},
      // Already an entity: still the visitor's text, shown as typed.
      {"Tom &amp; Jerry", "Tom &amp;amp; Jerry"},
      {"\"Zoë's\" café, 5 > 4", "\"Zoë's\" café, 5 &gt; 4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_markup_escape(c.text), c.markup) << c.text;
}

// The mock service reports "body-markup" unless started with other capabilities; the body is
// escaped exactly when it does, the summary never.
TEST(Notifications, TheBodyArrivesEscapedWhereTheServerReadsMarkup) {
  const char* log = std::getenv("VISTREL_NOTIFY_LOG");
  if (!log) GTEST_SKIP() << "no mock notification service";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "no session bus";
  GVariant* caps = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(caps, nullptr);
  gchar* printed = g_variant_print(caps, FALSE);
  const bool markup = std::string(printed).find("'body-markup'") != std::string::npos;
  g_free(printed);
  g_variant_unref(caps);
  g_object_unref(bus);

  task_pool pool(1);
  auto b = make_notification_bridge(pool, "VISTREL", "com.vistrel.desktop.desktop");
  const answer a = call(*b, "notify", {{"title", "Studio & Co <new>"}, {"body", "Rock & Roll <live> at 8"}});
  ASSERT_TRUE(a.ok) << a.payload;
  std::stringstream seen;
  seen << std::ifstream(log).rdbuf();
  const std::string body = markup ? "Rock &amp; Roll &lt;live&gt; at 8" : "Rock & Roll <live> at 8";
  EXPECT_NE(seen.str().find("\"Studio & Co <new>\" \"" + body + "\""), std::string::npos) << seen.str();
}

// What a dock hears: the Unity launcher signal, caught on a second connection to the session bus.
TEST(Notifications, TheBadgeCountGoesOutAsTheLauncherSignal) {
  task_pool pool(1);
  auto b = make_notification_bridge(pool, "VISTREL", "com.vistrel.desktop.desktop");
  for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"count", -1}}, nlohmann::json{{"count", "3"}},
                          nlohmann::json{{"count", 1.5}}}) {
    EXPECT_EQ(call(*b, "set_badge", bad).payload, "The badge count must be a whole number, 0 or more.") << bad;
  }

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "no session bus";
  std::vector<std::string> heard;
  const guint id = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer out) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(out)->push_back(text);
        g_free(text);
      },
      &heard, nullptr);
  // The subscription reaches the bus before the bridge's signal does.
  g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  ASSERT_TRUE(call(*b, "set_badge", {{"count", 3}}).ok);
  ASSERT_TRUE(call(*b, "set_badge", {{"count", 0}}).ok);
  for (int i = 0; i < 200 && heard.size() < 2; ++i) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (heard.size() < 2) g_usleep(10'000);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "('application://com.vistrel.desktop.desktop', {'count': <int64 3>, 'count-visible': <true>})",
                       "('application://com.vistrel.desktop.desktop', {'count': <int64 0>, 'count-visible': <false>})",
                   }));
  g_dbus_connection_signal_unsubscribe(bus, id);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// The key is the HMAC of the machine id under the app id and the config folder: pinned, since
// a new key makes this computer a stranger to the sync folder's other devices.
TEST(MachineKey, IsAStableHashOfTheMachineIdForThisProfile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vistrel-machine-id-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto put = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string file = put("machine-id", id + "\n");
  set_app_id("com.vistrel.test");
  ::setenv("XDG_CONFIG_HOME", "/profiles/a", 1);
  const std::string pinned = "14b7ee17a6b18db3ebdc450cabc7a0397470b1047ca7a9257ad41bf9968c5ba7";
  EXPECT_EQ(machine_key({file}).value(), pinned);
  EXPECT_EQ(machine_key({file}).value(), pinned);
  // A missing or empty file gives way to the next.
  EXPECT_EQ(machine_key({(dir / "none").string(), put("empty", " \n"), file}).value(), pinned);
  EXPECT_NE(machine_key({put("other", "fedcba9876543210fedcba9876543210")}).value(), pinned);
  EXPECT_EQ(machine_key({(dir / "none").string()}).error().text, "Couldn't read this computer's id.");

  ::setenv("XDG_CONFIG_HOME", "/profiles/b", 1);
  EXPECT_NE(machine_key({file}).value(), pinned);

  // The bridge answers the key of this computer's own id files.
  app application;
  auto bridge = make_app_bridge(application, "1.0.0");
  const answer a = call(*bridge, "machine_key", nlohmann::json::object());
  const auto own = machine_key();
  ASSERT_EQ(a.ok, own.has_value()) << a.payload;
  if (own) {
    EXPECT_EQ(a.value(), *own);
    EXPECT_EQ(own->size(), 64u);
    EXPECT_EQ(own->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fw
