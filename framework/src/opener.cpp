#include "fw/opener.hpp"

#include <gio/gio.h>

#include "gtk.utils.hpp"

namespace fw {
namespace {

bool has_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (g_ascii_tolower(url[i]) != scheme[i]) return false;
  return true;
}

result<void> launch(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw)) {
    gtk::error_ptr error(raw);
    return fail(error ? error->message : "Nothing on this computer can open it.");
  }
  return {};
}

std::string file_uri(const std::string& path) {
  gtk::gchar_ptr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

class opener_bridge final : public bridge {
 public:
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
    if (auto r = fn(it->get<std::string>()); !r)
      inv.reply.reject(r.error().text);
    else
      inv.reply.resolve(nullptr);
    return true;
  }
};

}  // namespace

result<void> open_url(const std::string& url) {
  if (!has_scheme(url, "http") && !has_scheme(url, "https") && !has_scheme(url, "mailto"))
    return fail("Only web and mail addresses can be opened.");
  return launch(url.c_str());
}

result<void> open_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("Give the full path to open.");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return fail("Nothing exists at " + path + ".");
  return launch(file_uri(path).c_str());
}

result<void> reveal_item(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("Give the full path to show.");
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return fail("Nothing exists at " + path + ".");
  // The file manager's own interface selects the item; without one, open its folder.
  GError* raw = nullptr;
  gtk::object_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  gtk::error_ptr bus_error(raw);
  if (bus) {
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    gtk::error_ptr call_error(raw);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  gtk::gchar_ptr folder(g_path_get_dirname(path.c_str()));
  return launch(file_uri(folder.get()).c_str());
}

std::unique_ptr<bridge> make_opener_bridge() { return std::make_unique<opener_bridge>(); }

}  // namespace fw
