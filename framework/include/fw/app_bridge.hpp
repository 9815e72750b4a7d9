#pragma once
// The app bridge: facts about the running application and documents to show in frames.
// "plugin:app|version" answers its version; "plugin:app|frame_document" {html} keeps a whole HTML
// document and answers the address a frame loads it from (app::add_frame_document).

#include <memory>
#include <string>

#include "fw/app.hpp"
#include "fw/bridge.hpp"

namespace fw {

std::unique_ptr<bridge> make_app_bridge(app& application, std::string version);

}  // namespace fw
