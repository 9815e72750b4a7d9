#include "fw/notification_bridge.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "fw/result.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

// What the pool's jobs use. They hold it, not the bridge: the pool outlives the bridge.
struct desktop {
  std::string app_name;
  std::string desktop_id;
  std::once_flag init;

  result<void> show(const std::string& title, const std::string& body);
  result<void> badge(std::int64_t count);
};

// The desktop has no permission model for notifications: they are always allowed.
class notification_bridge final : public bridge {
 public:
  notification_bridge(task_pool& pool, std::string app_name, std::string desktop_id)
      : pool_(pool), desktop_(std::make_shared<desktop>(std::move(app_name), std::move(desktop_id))) {}

  std::string_view name() const override { return "notification"; }

  bool handle(std::string_view op, invocation& inv) override {
    if (op == "is_permission_granted") {
      inv.reply.resolve(true);
    } else if (op == "request_permission") {
      inv.reply.resolve("granted");
    } else if (op == "notify") {
      const auto& a = inv.args;
      if (!a.contains("title") || !a["title"].is_string()) {
        inv.reply.reject("A notification needs a title.");
        return true;
      }
      std::string title = a["title"].get<std::string>();
      std::string body = a.contains("body") && a["body"].is_string() ? a["body"].get<std::string>() : "";
      // Showing talks to the notification service over D-Bus, which can stall: not on the main thread.
      pool_.submit([d = desktop_, title = std::move(title), body = std::move(body), reply = inv.reply](std::stop_token) {
        if (auto r = d->show(title, body); !r)
          reply.reject(r.error().text);
        else
          reply.resolve(nullptr);
      });
    } else if (op == "set_badge") {
      const auto& a = inv.args;
      if (!a.contains("count") || !a["count"].is_number_integer() || a["count"].get<std::int64_t>() < 0) {
        inv.reply.reject("The badge count must be a whole number, 0 or more.");
        return true;
      }
      pool_.submit([d = desktop_, count = a["count"].get<std::int64_t>(), reply = inv.reply](std::stop_token) {
        if (auto r = d->badge(count); !r)
          reply.reject(r.error().text);
        else
          reply.resolve(nullptr);
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  task_pool& pool_;
  std::shared_ptr<desktop> desktop_;
};

// Servers that report "body-markup" (GNOME Shell, KDE, dunst) read the body as markup, where a
// visitor's "Rock & Roll" fails to parse and shows blank. Asked at each showing: the service
// may be replaced while the app runs.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c && !markup; c = c->next)
    markup = g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  return markup;
}

result<void> desktop::show(const std::string& title, const std::string& body) {
  std::call_once(init, [this] { notify_init(app_name.c_str()); });
  // The summary is never markup.
  const std::string shown = !body.empty() && server_reads_body_markup() ? notification_markup_escape(body) : body;
  gtk::object_ptr<NotifyNotification> n(notify_notification_new(title.c_str(), shown.c_str(), nullptr));
  GError* raw = nullptr;
  if (!notify_notification_show(n.get(), &raw)) {
    gtk::error_ptr error(raw);
    return fail(error ? error->message : "The notification couldn't be shown.");
  }
  return {};
}

// Docks that show counts (Ubuntu's, Plank, KDE's task manager) listen for the Unity launcher
// signal on the session bus; where none listens the signal goes nowhere. 0 hides the count.
result<void> desktop::badge(std::int64_t count) {
  GError* raw = nullptr;
  gtk::object_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) {
    gtk::error_ptr error(raw);
    return fail(error ? error->message : "The session bus is not reachable.");
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri = "application://" + desktop_id;
  // Listeners go by the entry's URI; the object path only has to be valid and ours.
  std::string path = "/com/canonical/unity/launcherentry/";
  for (const char c : desktop_id) path += g_ascii_isalnum(c) ? c : '_';
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(),
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &props), &raw)) {
    gtk::error_ptr error(raw);
    return fail(error ? error->message : "The badge couldn't be set.");
  }
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  return {};
}

}  // namespace

std::string notification_markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::unique_ptr<bridge> make_notification_bridge(task_pool& pool, std::string app_name, std::string desktop_id) {
  return std::make_unique<notification_bridge>(pool, std::move(app_name), std::move(desktop_id));
}

}  // namespace fw
