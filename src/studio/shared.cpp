// What the window's photo commands (photos.cpp) and the helper's (copies.cpp) share: the job
// folders, the names joined onto them, names compared, and the records the commands read.

#include "studio/photos.hpp"

#include <glib.h>

#include <memory>

#include "fw/handle.hpp"
#include "fw/paths.hpp"

namespace vistrel::studio {

namespace fs = std::filesystem;
using json = nlohmann::json;

void from_json(const json& j, ResizeJob& r) {
  j.at("src").get_to(r.src);
  j.at("key").get_to(r.key);
}

void from_json(const json& j, ZipItem& z) {
  j.at("src").get_to(z.src);
  j.at("name").get_to(z.name);
}

bool bad_name(const std::string& name) {
  return name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
         name.find('\0') != std::string::npos || name == ".";
}

std::string lower_name(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    const std::unique_ptr<gchar, fw::c_free<g_free>> down(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())));
    return down.get();
  }
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

fs::path job_folder(const std::string& job) { return fw::cache_dir() / "galleries" / job; }

}  // namespace vistrel::studio
