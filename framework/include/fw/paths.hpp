#pragma once
// The application's folders, after the XDG base directories plus the application id.

#include <filesystem>
#include <string>

namespace fw {

void set_app_id(std::string id);  // once, before any folder is asked for
const std::string& app_id();

std::filesystem::path config_dir();  // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
std::filesystem::path data_dir();    // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
std::filesystem::path cache_dir();   // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>

// The running executable's real path (links resolved), taken on the first call and kept: once an
// update has been renamed over it, /proc/self/exe names the old, deleted file. Call it at start-up.
// Empty when it can't be read.
const std::filesystem::path& executable_path();

}  // namespace fw
