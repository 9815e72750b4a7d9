#pragma once
// The HTTP bridge: the page's own web requests, made by libcurl on the task pool.

#include <memory>
#include <string>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"

namespace fw {

// Requests carry user_agent unless the page sets its own User-Agent header.
std::unique_ptr<bridge> make_http_bridge(task_pool& pool, std::string user_agent);

}  // namespace fw
