#pragma once
// Desktop notifications through the freedesktop notification service, and the count on the
// application's dock icon through the Unity launcher signal.

#include <memory>
#include <string>
#include <string_view>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"

namespace fw {

// desktop_id names the application's .desktop file (e.g. "com.example.app.desktop"), which is how
// docks match the launcher signal to an icon.
std::unique_ptr<bridge> make_notification_bridge(task_pool& pool, std::string app_name, std::string desktop_id);

// Plain text as notification body markup: "&", "<" and ">" as entities, all else as it is.
std::string notification_markup_escape(std::string_view text);

}  // namespace fw
