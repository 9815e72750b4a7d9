#include "fw/app_bridge.hpp"

#include <utility>

namespace fw {
namespace {

class app_bridge final : public bridge {
 public:
  explicit app_bridge(std::string version) : version_(std::move(version)) {}
  std::string_view name() const override { return "app"; }
  bool handle(std::string_view op, invocation& inv) override {
    if (op != "version") return false;
    inv.reply.resolve(version_);
    return true;
  }

 private:
  std::string version_;
};

}  // namespace

std::unique_ptr<bridge> make_app_bridge(std::string version) { return std::make_unique<app_bridge>(std::move(version)); }

}  // namespace fw
