#include "fw/paths.hpp"

#include <climits>
#include <cstdlib>

namespace fw {
namespace {

std::string& id_storage() {
  static std::string id;
  return id;
}

std::filesystem::path base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback;
}

}  // namespace

void set_app_id(std::string id) { id_storage() = std::move(id); }
const std::string& app_id() { return id_storage(); }

std::filesystem::path config_dir() { return base("XDG_CONFIG_HOME", ".config") / app_id(); }
std::filesystem::path data_dir() { return base("XDG_DATA_HOME", ".local/share") / app_id(); }
std::filesystem::path cache_dir() { return base("XDG_CACHE_HOME", ".cache") / app_id(); }

const std::filesystem::path& executable_path() {
  static const std::filesystem::path taken = [] {
    char buf[PATH_MAX];
    return ::realpath("/proc/self/exe", buf) ? std::filesystem::path(buf) : std::filesystem::path();
  }();
  return taken;
}

}  // namespace fw
