#include "backup/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "backup/copy.hpp"
#include "fw/handle.hpp"
#include "fw/utf8.hpp"
#include "studio/photos.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* prefix = "VISTREL backup ";
constexpr const char* suffix = ".db";

using dir_ptr = std::unique_ptr<DIR, fw::c_free<::closedir>>;

// A folder as the user typed it: trimmed, "~/" expanded, without trailing slashes.
std::string folder_of(const std::string& typed) {
  std::string dir = studio::expand_home(studio::trim(typed));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string joined(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string tmp_path() { return (db_folder() / "backup-in-progress.db").string(); }

// The working copy and any journal beside it: a stale journal would be played into the next copy.
void remove_working(const std::string& path) {
  for (const char* end : {"", "-journal", "-wal", "-shm"}) ::unlink((path + end).c_str());
}

struct listed {
  BackupFile file;
  std::string raw;  // the path as the file system has it
  dev_t dev = 0;
  ino_t ino = 0;
};

// The folder's backups, newest first; equal times keep the folder's order.
std::vector<listed> list(const std::string& dir) {
  std::vector<listed> out;
  const dir_ptr d(::opendir(dir.c_str()));
  if (!d) return out;
  const int fd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.size() < std::char_traits<char>::length(prefix) + std::char_traits<char>::length(suffix) ||
        !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    struct stat st {};
    // Files only: pruning never reaches into a folder that happens to have such a name.
    if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) continue;
    listed l;
    l.raw = joined(dir, name);
    l.file.name = fw::lenient_utf8(name);
    l.file.path = fw::lenient_utf8(l.raw);
    l.file.bytes = static_cast<std::uint64_t>(st.st_size);
    l.file.modified =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const listed& a, const listed& b) { return a.file.modified > b.file.modified; });
  return out;
}

bool same_file(const listed& l, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino;
}

// All but the newest max(keep, 1) go; the one just stored and the spare stay whatever their times.
void prune(const std::string& dir, std::uint64_t keep, const std::string& stored, const std::optional<std::string>& spare) {
  const auto files = list(dir);
  for (std::size_t i = std::max<std::uint64_t>(keep, 1); i < files.size(); ++i) {
    if (same_file(files[i], stored) || (spare && same_file(files[i], *spare))) continue;
    ::unlink(files[i].raw.c_str());
  }
}

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string target_for(const std::string& dir, const std::string& name, bool unique) {
  std::string target = joined(dir, prefix + name + suffix);
  for (int n = 2; unique && taken(target); ++n) target = joined(dir, prefix + name + " " + std::to_string(n) + suffix);
  return target;
}

// Into the backup folder under a hidden name first (copied when the rename can't cross to its
// volume), synced, then renamed: a cut-off copy never has a backup's name.
fw::result<void> place(const std::string& tmp, const std::string& target) {
  studio::temp_file hidden(target);
  const bool moved = ::rename(tmp.c_str(), hidden.path().c_str()) == 0;
  if (!moved) {
    std::error_code ec;
    fs::copy_file(tmp, hidden.path(), ec);
    if (ec) return fw::fail(ec.message());
  }
  if (auto put = hidden.commit_synced(); !put) return put;
  if (!moved) ::unlink(tmp.c_str());
  return {};
}

}  // namespace

fw::result<std::string> backup_tmp_path() {
  const std::lock_guard lock(one_at_a_time());
  const std::string path = tmp_path();
  remove_working(path);
  return path;
}

fw::result<std::string> backup_store(const std::string& tmp, const std::string& folder, const std::string& name,
                                     std::uint64_t keep, const std::optional<bool>& unique,
                                     const std::optional<std::string>& spare) {
  const std::lock_guard lock(one_at_a_time());
  if (tmp != tmp_path() || studio::bad_name(name)) return fw::fail("Bad name");
  const std::string dir = folder_of(folder);
  if (dir.empty() || dir.front() != '/') return fw::fail("The backup folder path isn't complete.");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fw::fail("Couldn't make " + dir + ": " + ec.message());
  remove_working(tmp);
  if (auto copied = copy_live(tmp); !copied) {
    remove_working(tmp);
    return fw::fail("Couldn't save the backup: " + copied.error().text);
  }
  const std::string target = target_for(dir, name, unique.value_or(false));
  if (auto put = place(tmp, target); !put) return fw::fail("Couldn't save the backup: " + put.error().text);
  prune(dir, keep, target, spare);
  return target;
}

fw::result<std::vector<BackupFile>> backup_list(const std::string& folder) {
  const std::string dir = folder_of(folder);
  std::vector<BackupFile> out;
  if (dir.empty() || dir.front() != '/') return out;
  for (auto& l : list(dir)) out.push_back(std::move(l.file));
  return out;
}

fw::result<std::string> backup_default_folder() {
  const char* home = std::getenv("HOME");
  std::error_code ec;
  if (fs::is_directory(std::string(home ? home : "") + "/Dropbox", ec)) return std::string("~/Dropbox/VISTREL Backups");
  return std::string("~/Documents/VISTREL Backups");
}

}  // namespace vistrel::backup
