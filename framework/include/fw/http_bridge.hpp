#pragma once
// The HTTP bridge: the page's own web requests, made by libcurl on one thread of their own that
// drives every transfer at once, so a slow server holds no task pool worker.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"

namespace fw {

struct http_options {
  // Sent as User-Agent unless the page sets its own.
  std::string user_agent;
  // A transfer that receives no byte for this long ends with text_stalled, whatever the caller's
  // own limit.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
  // Endpoints ("127.0.0.1:8080", "[::1]:8080") a publicOnly request may reach although they aren't
  // public. Only tests give any, to exercise those requests against their loopback servers.
  std::vector<std::string> public_only_exemptions;
};

// Transfers end, rejected, once the pool's stop is requested (the application is closing).
std::unique_ptr<bridge> make_http_bridge(task_pool& pool, http_options options);

}  // namespace fw
