/*
 * Exposes the updater to the page as the bridge "updater" with the operations configured, check
 * and install. check and install run on the task pool and answer through the invocation's reply.
 * install forwards its progress as "updater:started", "updater:progress" and "updater:finished"
 * events. Any other operation returns false, so the caller reports it as unknown.
 */
#include "fw/updater_bridge.hpp"

#include <string>
#include <utility>

namespace fw {
namespace {

class updater_bridge final : public bridge {
 public:
  updater_bridge(task_pool& pool, std::shared_ptr<updater> u) : pool_(pool), updater_(std::move(u)) {}
  std::string_view name() const override { return "updater"; }

  bool handle(std::string_view op, invocation& inv) override {
    if (op == "configured") {
      inv.reply.resolve(updater_->configured());
    } else if (op == "check") {
      // Network waits: never on the main thread.
      pool_.submit([u = updater_, reply = inv.reply](std::stop_token) {
        auto found = u->check();
        if (!found) return reply.reject(found.error().text);
        if (!*found) return reply.resolve(nullptr);
        reply.resolve(nlohmann::json{{"version", (*found)->version}, {"notes", (*found)->notes}});
      });
    } else if (op == "install") {
      pool_.submit([u = updater_, reply = inv.reply, events = inv.events](std::stop_token) {
        // The callbacks refer to the task's copy of events, which lives until install returns.
        install_events on{
            .started = [&](std::uint64_t length) { events.emit("updater:started", {{"contentLength", length}}); },
            .progress = [&](std::uint64_t bytes) { events.emit("updater:progress", {{"chunkLength", bytes}}); },
            .finished = [&] { events.emit("updater:finished", nlohmann::json::object()); },
        };
        if (auto done = u->install(on); !done)
          reply.reject(done.error().text);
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
  std::shared_ptr<updater> updater_;
};

}  // namespace

std::unique_ptr<bridge> make_updater_bridge(task_pool& pool, std::shared_ptr<updater> u) {
  return std::make_unique<updater_bridge>(pool, std::move(u));
}

}  // namespace fw
