#pragma once
// Receiving an OAuth redirect: the command listens on a loopback port, opens the provider's
// authorisation address in the browser with that port in it, and answers what the provider
// sends back to the port. The front end checks the state and exchanges the code itself.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace vistrel::studio {

struct OAuthResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;  // the provider's, e.g. a cancelled consent
  std::uint16_t port = 0;            // the port that was listened on
};
void to_json(nlohmann::json& j, const OAuthResult& r);
void to_json(nlohmann::ordered_json& j, const OAuthResult& r);

// How long the command waits for the browser: timeoutSecs kept within 30 to 900 seconds.
std::chrono::seconds oauth_wait(std::uint64_t timeout_secs);

// A query value: "+" is a blank, "%hh" a byte, any other "%" stays; read as UTF-8 with invalid
// sequences replaced.
std::string percent_decode(std::string_view value);

// `url`, an http or https address, holds "{port}" or "%7Bport%7D" where the port goes. Blocks
// one worker for at most the wait, less once the thread's stop is requested (then the text is
// fw::stopped_text). Any thread.
fw::result<OAuthResult> oauth_loopback(const std::string& url, std::uint64_t timeoutSecs);

}  // namespace vistrel::studio
