// Swapping a backup in for the live database. The live file is never missing and never half
// replaced: the backup is staged whole beside it and checked, the live file is hard-linked aside,
// its companions moved off their live names, and one rename puts the backup in its place. Any
// failure after the link is undone, so the live database is the one before or the one after.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "backup/copy.hpp"
#include "fw/handle.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t header_bytes = 100;
constexpr char sqlite_magic[] = "SQLite format 3";  // with its NUL: 16 bytes
constexpr std::size_t chunk_bytes = std::size_t{1} << 20;

constexpr const char* not_a_backup = "That file isn't a VISTREL backup.";
constexpr const char* damaged = "That backup is damaged, so nothing was changed.";
constexpr const char* still_writing =
    "VISTREL is still writing to its database, so nothing was changed. Try again in a moment.";

std::string errno_text() { return fw::errno_text(errno); }

// Reads up to n bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Frames in the live WAL belong to a connection that is still open (or to a crash its next open
// recovers): a file swapped in under them would have them played into it.
bool wal_has_frames(const std::string& live) {
  struct stat st {};
  return ::stat((live + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

void remove_staged(const std::string& staged) {
  for (const char* end : {"", "-journal", "-wal", "-shm"}) ::unlink((staged + end).c_str());
}

// The backup's bytes, `head` first and then the rest of `in`, into a new file at `staged`, synced.
fw::result<void> stage(int in, std::string_view head, const std::string& staged) {
  const fw::owned_fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return fw::fail(errno_text());
  if (!write_all(out.fd, head.data(), head.size())) return fw::fail(errno_text());
  std::vector<char> buf(chunk_bytes);
  for (;;) {
    const ssize_t n = read_full(in, buf.data(), buf.size());
    if (n < 0) return fw::fail(errno_text());
    if (n == 0) break;
    if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(n))) return fw::fail(errno_text());
  }
  if (::fsync(out.fd) != 0) return fw::fail(errno_text());
  return {};
}

}  // namespace

fw::result<void> restore_db(const std::string& file) {
  const std::lock_guard lock(one_at_a_time());
  const fw::owned_fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fw::fail("Couldn't read that backup: " + errno_text());
  char head[header_bytes];
  const ssize_t got = read_full(in.fd, head, header_bytes);
  if (got < 0) return fw::fail("Couldn't read that backup: " + errno_text());
  if (static_cast<std::size_t>(got) < header_bytes || std::memcmp(head, sqlite_magic, sizeof sqlite_magic) != 0)
    return fw::fail(not_a_backup);

  const fs::path dir = db_folder();
  const std::string live = live_db().string();
  const std::string staged = (dir / "restore-in-progress.db").string();
  if (wal_has_frames(live)) return fw::fail(still_writing);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fw::fail("Couldn't stage the backup: " + ec.message());
  // A journal left beside the staging name would be played into the staged copy when it is checked.
  remove_staged(staged);
  if (auto staged_ok = stage(in.fd, std::string_view(head, header_bytes), staged); !staged_ok) {
    remove_staged(staged);
    return fw::fail("Couldn't stage the backup: " + staged_ok.error().text);
  }
  if (!sound_copy(staged, true)) {
    remove_staged(staged);
    return fw::fail(damaged);
  }
  if (wal_has_frames(live)) {
    remove_staged(staged);
    return fw::fail(still_writing);
  }

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::int64_t seconds = std::max<std::int64_t>(now.count(), 0);
  auto aside_name = [&] { return (dir / ("vistrel-before-restore-" + std::to_string(seconds) + ".db")).string(); };
  std::string aside = aside_name();
  const bool had_live = exists(live);
  bool linked = false;
  std::vector<std::string> moved;  // companions' suffixes, moved off their live names
  // Puts everything back as it was; `replaced` once the backup has been renamed over the live file.
  auto undo = [&](bool replaced) {
    if (replaced && had_live)
      ::rename(aside.c_str(), live.c_str());  // the link is the old file: it goes back over its name
    else if (replaced)
      ::unlink(live.c_str());
    else if (linked)
      ::unlink(aside.c_str());
    for (const std::string& end : moved) ::rename((aside + end).c_str(), (live + end).c_str());
    (void)studio::sync_path(dir.string());
    remove_staged(staged);
  };
  if (had_live) {
    // A restore cut off this same second may have left the link already (it is this same file);
    // a name another restore took this second moves on to the next second.
    for (int tries = 0;; ++tries) {
      linked = ::link(live.c_str(), aside.c_str()) == 0;
      const int link_error = errno;
      if (linked || (link_error == EEXIST && same_file(live, aside))) break;
      if (link_error != EEXIST || tries == 100) {
        remove_staged(staged);
        return fw::fail("Couldn't set the current data aside: " + fw::errno_text(link_error));
      }
      ++seconds;
      aside = aside_name();
    }
    for (const char* end : {"-wal", "-shm"}) {
      if (!exists(live + end)) continue;
      if (::rename((live + end).c_str(), (aside + end).c_str()) != 0) {
        const std::string error = errno_text();
        undo(false);
        return fw::fail("Couldn't set the current data aside: " + error);
      }
      moved.emplace_back(end);
    }
  }
  if (::rename(staged.c_str(), live.c_str()) != 0) {
    const std::string error = errno_text();
    undo(false);
    return fw::fail("Couldn't put the backup in place: " + error);
  }
  if (auto synced = studio::sync_path(dir.string()); !synced) {
    undo(true);
    return fw::fail("Couldn't put the backup in place: " + synced.error().text);
  }
  return {};
}

}  // namespace vistrel::backup
