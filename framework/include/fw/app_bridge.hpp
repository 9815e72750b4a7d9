#pragma once
// The app bridge: facts about the running application and documents to show in frames.
// "plugin:app|version" answers its version; "plugin:app|frame_document" {html} keeps a whole HTML
// document and answers the address a frame loads it from (app::add_frame_document).
// "plugin:app|machine_key" answers machine_key().

#include <memory>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/bridge.hpp"
#include "fw/result.hpp"

namespace fw {

std::unique_ptr<bridge> make_app_bridge(app& application, std::string version);

// A stable key for this computer and this app's profile: HMAC-SHA256 of the first readable,
// non-empty machine id file, keyed by the app id, "\n" and the config folder, in lower-case hex.
// The machine id itself never leaves: it is meant to stay private to the computer. Any thread.
result<std::string> machine_key(const std::vector<std::string>& id_files = {"/etc/machine-id",
                                                                            "/var/lib/dbus/machine-id"});

}  // namespace fw
