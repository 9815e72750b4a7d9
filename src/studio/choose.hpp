#pragma once
// The desktop's file and folder choosers (GtkFileChooserNative), shown on the GTK main thread
// while the calling worker waits. A cancelled or dismissed chooser is nullopt, never an error.

#include <optional>
#include <string>
#include <vector>

#include "fw/result.hpp"

namespace vistrel::studio {

// `patterns` limits the files offered, e.g. {"*.png", "*.jpg", "*.jpeg"} (matched in any case).
fw::result<std::optional<std::string>> choose_file(const std::string& prompt, const std::vector<std::string>& patterns);
fw::result<std::optional<std::string>> choose_folder(const std::string& prompt);

}  // namespace vistrel::studio
