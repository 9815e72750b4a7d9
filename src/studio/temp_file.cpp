/*
 * Each temp_file picks a hidden sibling name when made and records it in a process-wide set
 * guarded by a mutex. write creates and fills that name, commit renames it over the target, and
 * the destructor unlinks it unless committed, then drops it from the set. commit_synced wraps the
 * rename in an fsync of the file before and of its folder after. remove_temp_files unlinks
 * whatever the set still holds while the owners may still be alive.
 */
#include "studio/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace vistrel::studio {
namespace {

// The temporary files not yet committed or removed, for remove_temp_files().
struct open_files {
  std::mutex mutex;
  std::set<std::string> paths;
};

open_files& registry() {
  // Never destroyed: a worker may still let go of its file while the process ends.
  static auto* r = new open_files;
  return *r;
}

// Leaves room for the dot and the suffix within a file name's 255 bytes.
constexpr std::size_t longest_base = 200;

// An ending that makes the name unique, across threads and processes.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + std::to_string(rng() % 1000000);
}

}  // namespace

temp_file::temp_file(const std::string& target) : target_(target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // For "/a/b/photo.jpg" this gives "/a/b/.photo.jpg.part-PID-N-R"; a base name over 200 bytes is
  // cut before the suffix is added.
  path_ = target.substr(0, base) + "." + target.substr(base, longest_base) + temp_suffix();
  open_files& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(path_);
}

temp_file::~temp_file() {
  // Also runs when write never created the file; the unlink's failure is ignored.
  if (!committed_) ::unlink(path_.c_str());
  open_files& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path_);
}

fw::result<void> temp_file::commit() {
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fw::fail(std::strerror(errno));
  committed_ = true;
  return {};
}

fw::result<void> temp_file::write(std::string_view bytes) const {
  // O_EXCL makes a second write on the same object fail rather than overwrite the first.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fw::fail(std::strerror(errno));
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // Short writes loop, dropping what was written; EINTR retries the same call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close failure is reported only when no write error came first.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return fw::fail(std::strerror(error));
  return {};
}

fw::result<void> sync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fw::fail(std::strerror(errno));
  const bool ok = ::fsync(fd) == 0;
  // Saved before close can change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return fw::fail(std::strerror(err));
  return {};
}

fw::result<void> temp_file::commit_synced() {
  if (auto r = sync_path(path_); !r) return r;
  if (auto r = commit(); !r) return r;
  const std::size_t slash = target_.rfind('/');
  // The folder is "." for a bare name and "/" for a file directly under the root, such as "/x".
  return sync_path(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : target_.substr(0, slash));
}

void remove_temp_files() noexcept {
  open_files& r = registry();
  std::lock_guard lock(r.mutex);
  // A committed file's temporary name is already gone, so its unlink simply fails; entries stay
  // for their owners' destructors to erase.
  for (const std::string& p : r.paths) ::unlink(p.c_str());
}

}  // namespace vistrel::studio
