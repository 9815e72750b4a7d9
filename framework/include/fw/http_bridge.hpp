#pragma once
// The HTTP bridge: the page's own web requests, made by libcurl on the task pool.

#include <memory>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"

namespace fw {

std::unique_ptr<bridge> make_http_bridge(task_pool& pool);

}  // namespace fw
