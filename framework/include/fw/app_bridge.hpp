#pragma once
// The app bridge: facts about the running application. "plugin:app|version" answers its version.

#include <memory>
#include <string>

#include "fw/bridge.hpp"

namespace fw {

std::unique_ptr<bridge> make_app_bridge(std::string version);

}  // namespace fw
