#pragma once
// One call from the page: its name, its arguments, and the way back.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

// Answers one call exactly once. Copies share the answer; the first answer wins and later
// ones are ignored. If the last copy goes away unanswered, the call is rejected, so no
// promise in the page is left waiting. Any thread.
class responder {
 public:
  // Receives (true, JSON text) or (false, error text), once.
  using sink = std::function<void(bool ok, std::string payload)>;

  explicit responder(sink s);

  void resolve(const nlohmann::json& value) const;
  void resolve_json(std::string json_text) const;  // text that is already JSON
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// Sends events to the page that made the call. An event meant for a page that has since
// been reloaded or closed is dropped. Any thread.
class emitter {
 public:
  using sink = std::function<void(std::string event, std::string payload_json)>;

  emitter() = default;  // drops everything
  explicit emitter(sink s) : sink_(std::move(s)) {}

  void emit(std::string_view event, const nlohmann::json& payload) const;
  // For a payload whose keys must keep the order they were given in. A template, so a braced
  // list still means the plain json above.
  template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
  void emit(std::string_view event, const J& payload) const {
    emit_text(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }

 private:
  void emit_text(std::string_view event, std::string payload_json) const;

  sink sink_;
};

// The framework's own rejection texts: for a name nothing takes, and for arguments that are
// missing or of the wrong type ("invalid args `key` for command `name`: reason").
std::string unknown_command_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

struct invocation {
  std::string name;
  nlohmann::json args;  // an object; a missing argument object arrives as {}
  responder reply;
  emitter events;
};

}  // namespace fw
