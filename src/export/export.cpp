#include "export/export.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "studio/temp_file.hpp"
#include "sync/sync.hpp"

namespace vistrel::exports {

namespace fs = std::filesystem;

namespace {

constexpr const char* blanks = " \t";

std::string getenv_text(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// XDG_DOWNLOAD_DIR as GLib reads user-dirs.dirs: a quoted value that starts with "$HOME" or "/".
// GLib keeps what it read for the life of the process; this reads the file each time.
std::string xdg_download_dir(const std::string& home) {
  std::string config = getenv_text("XDG_CONFIG_HOME");
  if (!config.starts_with('/')) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line, found;
  while (std::getline(in, line)) {
    std::string_view l = line;
    l.remove_prefix(std::min(l.find_first_not_of(blanks), l.size()));
    if (!l.starts_with("XDG_DOWNLOAD_DIR")) continue;
    l.remove_prefix(16);
    l.remove_prefix(std::min(l.find_first_not_of(blanks), l.size()));
    if (!l.starts_with('=')) continue;
    l.remove_prefix(1);
    l.remove_prefix(std::min(l.find_first_not_of(blanks), l.size()));
    if (!l.starts_with('"')) continue;
    l.remove_prefix(1);
    const std::size_t close = l.find('"');
    if (close == std::string_view::npos) continue;
    l = l.substr(0, close);
    std::string value;
    if (l.starts_with("$HOME")) {
      l.remove_prefix(5);
      if (!l.empty() && l.front() != '/') continue;
      value = home + std::string(l);
    } else if (l.starts_with('/')) {
      value = l;
    } else {
      continue;
    }
    while (value.size() > 1 && value.ends_with('/')) value.pop_back();
    found = value;
  }
  return found;
}

// Letters carry their marks (vowel signs, accents) in many scripts, so those stay with them.
bool kept(gunichar c, bool dots) {
  return g_unichar_isalpha(c) || g_unichar_isdigit(c) || g_unichar_ismark(c) || c == ' ' || c == '-' || c == '_' ||
         (dots && c == '.');
}

}  // namespace

void from_json(const nlohmann::json& j, ExportFile& f) {
  j.at("name").get_to(f.name);
  j.at("content").get_to(f.content);
}

std::string downloads_folder() {
  const std::string home = getenv_text("HOME");
  if (home.empty()) return {};
  if (std::string xdg = xdg_download_dir(home); !xdg.empty()) return xdg;
  return home + "/Downloads";
}

std::string clean_name(const std::string& name, bool dots) {
  std::string out;
  const char* p = name.data();
  const char* end = name.data() + name.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // a byte that starts no character is dropped
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (c != 0 && kept(c, dots)) out.append(p, next);
    p = next;
  }
  return out;
}

fw::result<std::string> save_export(const std::string& folder, const std::vector<ExportFile>& files) {
  const std::string downloads = downloads_folder();
  if (downloads.empty()) return fw::fail("Couldn't find your home folder.");
  // Every name is checked before anything is made, so a bad one leaves no empty folder behind.
  std::vector<std::string> names;
  for (const ExportFile& f : files) {
    std::string n = clean_name(f.name, true);
    if (n.empty() || n == "." || n == "..") return fw::fail("Bad name");
    names.push_back(std::move(n));
  }
  std::string base = clean_name(folder, false);
  if (base.empty()) base = "VISTREL export";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fw::fail(ec.message());
  // The folder is claimed by making it: two exports in the same minute can't both take a name.
  std::string path;
  for (unsigned n = 1;; ++n) {
    path = downloads + "/" + base + (n == 1 ? "" : " " + std::to_string(n));
    if (::mkdir(path.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return fw::fail(fw::errno_text(errno));
  }
  if (auto r = studio::sync_path(downloads); !r) return r.error();
  for (std::size_t i = 0; i < files.size(); ++i) {
    studio::temp_file temp(path + "/" + names[i]);
    if (auto r = temp.write(files[i].content); !r) return r.error();
    if (auto r = temp.commit_synced(); !r) return r.error();
  }
  return path;
}

}  // namespace vistrel::exports
