#include "fw/app_bridge.hpp"

#include <utility>

namespace fw {
namespace {

class app_bridge final : public bridge {
 public:
  app_bridge(app& a, std::string version) : app_(a), version_(std::move(version)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view op, invocation& inv) override {
    if (op == "version") {
      inv.reply.resolve(version_);
    } else if (op == "frame_document") {
      auto html = inv.args.find("html");
      if (html == inv.args.end() || !html->is_string()) {
        inv.reply.reject(invalid_args_text("html", "plugin:app|frame_document", "expected text"));
        return true;
      }
      // On the main thread, where the scheme reads the documents.
      auto address = app_.add_frame_document(std::move(html->get_ref<std::string&>()));
      if (address)
        inv.reply.resolve(*address);
      else
        inv.reply.reject(address.error().text);
    } else {
      return false;
    }
    return true;
  }

 private:
  app& app_;
  std::string version_;
};

}  // namespace

std::unique_ptr<bridge> make_app_bridge(app& application, std::string version) {
  return std::make_unique<app_bridge>(application, std::move(version));
}

}  // namespace fw
