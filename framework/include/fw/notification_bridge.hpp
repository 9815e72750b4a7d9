#pragma once
// Desktop notifications through the freedesktop notification service.

#include <memory>
#include <string>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"

namespace fw {

std::unique_ptr<bridge> make_notification_bridge(task_pool& pool, std::string app_name);

}  // namespace fw
