#pragma once
// Spreadsheets the front end made, saved into a new folder of their own in the Downloads folder.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::exports {

struct ExportFile {
  std::string name;
  std::string content;
};
void from_json(const nlohmann::json& j, ExportFile& f);

// The Downloads folder: the desktop's own (XDG_DOWNLOAD_DIR of user-dirs.dirs) when it names
// one, else HOME/Downloads; empty when HOME isn't set. Read afresh on each call.
std::string downloads_folder();

// Only letters and digits of any script, blanks, hyphens and underscores (and dots when
// `dots`) are kept; the rest is dropped.
std::string clean_name(const std::string& name, bool dots);

// Makes a new folder in the Downloads folder under the cleaned name ("VISTREL export" when
// nothing is left), " 2", " 3"… appended while the name is taken, writes the files into it and
// answers its path. Each file reaches the disk whole before it takes its name. Any thread.
fw::result<std::string> save_export(const std::string& folder, const std::vector<ExportFile>& files);

}  // namespace vistrel::exports
