#include "backup/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// "vistrel-before-restore-S.db", with "-wal" or "-shm" after it or not: the S, else nullopt.
std::optional<std::uint64_t> set_aside_seconds(std::string_view name) {
  constexpr std::string_view head = "vistrel-before-restore-";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  for (std::string_view end : {".db", ".db-wal", ".db-shm"}) {
    if (!name.ends_with(end)) continue;
    const std::string_view digits = name.substr(0, name.size() - end.size());
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return std::stoull(std::string(digits));
  }
  return std::nullopt;
}

// What a restore or a crash left in the database folder: a restore's staged copy cut off, and
// the databases earlier restores set aside, all but the newest (with their companions).
void tidy_db_folder() {
  const fs::path dir = db_folder();
  remove_working((dir / "restore-in-progress.db").string());
  std::vector<std::pair<std::uint64_t, std::string>> aside;
  std::uint64_t newest = 0;
  const dir_ptr d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    if (const auto seconds = set_aside_seconds(e->d_name)) {
      aside.emplace_back(*seconds, e->d_name);
      newest = std::max(newest, *seconds);
    }
  }
  for (const auto& [seconds, name] : aside)
    if (seconds != newest) ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
}

// A hidden copy of a backup that was never renamed to its name: a backup cut off by a crash. One
// being written (by another computer sharing the folder, say) is younger than this.
constexpr auto stale_after = std::chrono::hours(1);

// The hidden name a backup is written under: "." + its name + ".part-" + three numbers.
bool cut_off_copy(std::string_view name) {
  if (!name.starts_with('.') || !name.substr(1).starts_with(prefix)) return false;
  const std::size_t part = name.rfind(".part-");
  if (part == std::string_view::npos) return false;
  int numbers = 0;
  bool digit = false;
  for (const char c : name.substr(part + 6)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      ++numbers;
      digit = false;
    } else {
      return false;
    }
  }
  return digit && numbers == 2;
}

void remove_cut_off_copies(const std::string& dir) {
  const dir_ptr d(::opendir(dir.c_str()));
  if (!d) return;
  const int fd = ::dirfd(d.get());
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d.get())) {
    if (!cut_off_copy(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - modified > stale_after) ::unlinkat(fd, e->d_name, 0);
  }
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
  tidy_db_folder();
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
  remove_cut_off_copies(dir);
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
