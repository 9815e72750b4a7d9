/*
 * A responder's copies share one state, so the first resolve or reject reaches the sink and every
 * later one is dropped. If none came, the state's destructor, which runs when the last copy goes,
 * rejects with a fixed text.
 */
#include "fw/call.hpp"

#include <atomic>

namespace fw {

struct responder::state {
  explicit state(sink s) : out(std::move(s)) {}
  ~state() {
    if (!done.exchange(true)) out(false, "The command ended without an answer.");
  }
  void send(bool ok, std::string payload) {
    // exchange lets only the first sender through, even across threads.
    if (!done.exchange(true)) out(ok, std::move(payload));
  }
  sink out;
  std::atomic<bool> done{false};
};

responder::responder(sink s) : state_(std::make_shared<state>(std::move(s))) {}

void responder::resolve(const nlohmann::json& value) const {
  // Invalid UTF-8 in strings is replaced instead of throwing.
  state_->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void responder::resolve_json(std::string json_text) const { state_->send(true, std::move(json_text)); }

void responder::reject(std::string text) const { state_->send(false, std::move(text)); }

bool responder::answered() const { return state_->done.load(); }

void emitter::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void emitter::emit_text(std::string_view event, std::string payload_json) const {
  // An emitter without a sink drops the event.
  if (sink_) sink_(std::string(event), std::move(payload_json));
}

std::string unknown_command_text(std::string_view name) { return "unknown command " + std::string(name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace fw
