// The opener and notification bridges, against the session bus the test command starts
// (a mock notification service from python3-dbusmock, which logs every call).

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "fw/notification_bridge.hpp"
#include "fw/opener.hpp"
#include "fw/task_pool.hpp"

namespace fw {
namespace {

using calls::answer;
using calls::call;

TEST(Opener, OnlyWebAndMailAddressesLeaveTheApplication) {
  struct case_ {
    const char* url;
  } refused[] = {{"file:///etc/passwd"}, {"javascript:alert(1)"}, {"ftp://example.com/"},
                 {"app://vistrel/index.html"}, {"httpx://example.com"}, {"/etc/passwd"}, {""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto r = open_url(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Only web and mail addresses can be opened.");
  }
}

TEST(Opener, BridgeChecksItsArguments) {
  auto b = make_opener_bridge();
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

}  // namespace
}  // namespace fw
