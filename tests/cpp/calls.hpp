#pragma once
// Calls as the page makes them, for tests of bridges and commands without a web view.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fw/bridge.hpp"

namespace calls {

struct answer {
  bool ok = false;
  std::string payload;  // JSON text, or the error text
  nlohmann::json value() const { return nlohmann::json::parse(payload); }
};

// An invocation whose answer arrives in the returned future.
inline std::pair<fw::invocation, std::future<answer>> make(std::string name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<answer>>();
  auto future = promise->get_future();
  fw::invocation inv{std::move(name), std::move(args),
                     fw::responder([promise](bool ok, std::string payload) {
                       promise->set_value({ok, std::move(payload)});
                     }),
                     {}};
  return {std::move(inv), std::move(future)};
}

// Hands the call to the bridge and returns at once, like the page does.
inline std::future<answer> send(fw::bridge& b, std::string_view op, nlohmann::json args) {
  auto [inv, future] = make("plugin:" + std::string(b.name()) + "|" + std::string(op), std::move(args));
  EXPECT_TRUE(b.handle(op, inv)) << op;
  return std::move(future);
}

// Waits for an answer without letting a lost one hang the suite.
inline answer settle(std::future<answer>& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s";
    return {false, "<no answer>"};
  }
  return f.get();
}

inline answer call(fw::bridge& b, std::string_view op, nlohmann::json args) {
  auto f = send(b, op, std::move(args));
  return settle(f);
}

}  // namespace calls
