#include "fw/notification_bridge.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "fw/result.hpp"
#include "gtk.utils.hpp"

namespace fw {
namespace {

// The desktop has no permission model for notifications: they are always allowed.
class notification_bridge final : public bridge {
 public:
  notification_bridge(task_pool& pool, std::string app_name) : pool_(pool), app_name_(std::move(app_name)) {}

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
      pool_.submit([this, title = std::move(title), body = std::move(body), reply = inv.reply](std::stop_token) {
        if (auto r = show(title, body); !r)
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
  result<void> show(const std::string& title, const std::string& body) {
    std::call_once(init_, [this] { notify_init(app_name_.c_str()); });
    gtk::object_ptr<NotifyNotification> n(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    GError* raw = nullptr;
    if (!notify_notification_show(n.get(), &raw)) {
      gtk::error_ptr error(raw);
      return fail(error ? error->message : "The notification couldn't be shown.");
    }
    return {};
  }

  task_pool& pool_;
  std::string app_name_;
  std::once_flag init_;
};

}  // namespace

std::unique_ptr<bridge> make_notification_bridge(task_pool& pool, std::string app_name) {
  return std::make_unique<notification_bridge>(pool, std::move(app_name));
}

}  // namespace fw
