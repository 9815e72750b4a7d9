#include "fw/opener.hpp"

#include <gio/gio.h>

#include <initializer_list>
#include <stop_token>

#include "fw/stop.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (g_ascii_tolower(url[i]) != scheme[i]) return false;
  return true;
}

bool has_any_scheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (const auto scheme : schemes)
    if (has_scheme(url, scheme)) return true;
  return false;
}

// `nothing` is the text for a desktop without a program for the address: GLib's own
// ("Operation not supported") would not tell the user what is missing.
result<void> launch(const char* uri, const char* nothing) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &raw)) return {};
  gtk::error_ptr error(raw);
  if (!error || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
      g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    return fail(nothing);
  return fail(error->message);
}

constexpr const char* no_browser = "No web browser is set up on this computer.";
constexpr const char* no_file_program = "Nothing on this computer can open it.";

std::string file_uri(const std::string& path) {
  gtk::gchar_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

class opener_bridge final : public bridge {
 public:
  explicit opener_bridge(task_pool& pool) : pool_(pool) {}

  std::string_view name() const override { return "opener"; }

  bool handle(std::string_view op, invocation& inv) override {
    result<void> (*fn)(const std::string&) = nullptr;
    const char* key = "path";
    if (op == "open_url") {
      fn = open_url;
      key = "url";
    } else if (op == "open_path") {
      fn = open_path;
    } else if (op == "reveal_item") {
      fn = reveal_item;
    } else {
      return false;
    }
    const auto it = inv.args.find(key);
    if (it == inv.args.end() || !it->is_string()) {
      inv.reply.reject(std::string("Give the ") + key + " to open as text.");
      return true;
    }
    // The job holds only what it uses: the pool may outlive the bridge.
    pool_.submit([fn, target = it->get<std::string>(), reply = inv.reply](std::stop_token) {
      if (auto r = fn(target); !r)
        reply.reject(r.error().text);
      else
        reply.resolve(nullptr);
    });
    return true;
  }

 private:
  task_pool& pool_;
};

}  // namespace

result<void> check_url(std::string_view url) {
  if (!has_any_scheme(url, {"http", "https", "mailto"})) return fail("Only web and mail addresses can be opened.");
  return {};
}

result<void> check_web_url(std::string_view url) {
  if (!has_any_scheme(url, {"http", "https"})) return fail("Only web addresses (http or https) can be opened.");
  return {};
}

result<void> open_url(const std::string& url) {
  if (auto ok = check_url(url); !ok) return ok;
  return launch(url.c_str(), has_scheme(url, "mailto") ? "No mail program is set up on this computer." : no_browser);
}

result<void> open_web_url(const std::string& url) {
  if (auto ok = check_web_url(url); !ok) return ok;
  return launch(url.c_str(), no_browser);
}

result<void> open_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("Give the full path to open.");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return fail("Nothing exists at " + path + ".");
  return launch(file_uri(path).c_str(), no_file_program);
}

result<void> reveal_item(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("Give the full path to show.");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return fail("Nothing exists at " + path + ".");
  // The file manager's own interface selects the item; without one, open its folder. Either
  // wait ends at once when the application closes.
  gtk::object_ptr<GCancellable> cancellable(g_cancellable_new());
  const std::stop_callback on_stop(this_thread_stop().token(), [c = cancellable.get()] { g_cancellable_cancel(c); });
  const auto stopped = [](const gtk::error_ptr& e) { return g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED); };
  GError* raw = nullptr;
  gtk::object_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), &raw));
  gtk::error_ptr bus_error(raw);
  if (stopped(bus_error)) return fail(stopped_text);
  if (bus) {
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable.get(), &raw);
    gtk::error_ptr call_error(raw);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    if (stopped(call_error)) return fail(stopped_text);
  }
  gtk::gchar_ptr folder(g_path_get_dirname(path.c_str()));
  return launch(file_uri(folder.get()).c_str(), no_file_program);
}

std::unique_ptr<bridge> make_opener_bridge(task_pool& pool) { return std::make_unique<opener_bridge>(pool); }

}  // namespace fw
