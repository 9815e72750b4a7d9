#pragma once
// The process bridge: relaunching the application.

#include <memory>

#include "fw/app.hpp"
#include "fw/bridge.hpp"

namespace fw {

std::unique_ptr<bridge> make_process_bridge(app& application);

}  // namespace fw
