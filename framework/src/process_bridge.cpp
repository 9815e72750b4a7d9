#include "fw/process_bridge.hpp"

namespace fw {
namespace {

class process_bridge final : public bridge {
 public:
  explicit process_bridge(app& a) : app_(a) {}
  std::string_view name() const override { return "process"; }
  bool handle(std::string_view op, invocation& inv) override {
    if (op != "restart") return false;
    inv.reply.resolve(nullptr);
    app_.request_relaunch();
    return true;
  }

 private:
  app& app_;
};

}  // namespace

std::unique_ptr<bridge> make_process_bridge(app& application) { return std::make_unique<process_bridge>(application); }

}  // namespace fw
