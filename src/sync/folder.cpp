#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fw/handle.hpp"
#include "fw/utf8.hpp"
#include "studio/photos.hpp"
#include "sync/sync.hpp"

namespace vistrel::sync {

namespace fs = std::filesystem;

namespace {

using studio::trim;

constexpr const char* outside_text = "That path isn't inside the sync folder.";

using dir_ptr = std::unique_ptr<DIR, fw::c_free<::closedir>>;

std::string home_folder() {
  for (const char* var : {"HOME", "USERPROFILE"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return {};
}

// A path to a file: at least one name, so it never means the sync folder itself.
fw::result<std::string> file_inside(const std::string& root, const std::string& path) {
  auto p = inside(root, path);
  if (p && path.find_first_not_of("/.") == std::string::npos) return fw::fail(outside_text);
  return p;
}

}  // namespace

fw::result<std::string> inside(const std::string& root, const std::string& path) {
  std::string base = trim(root);
  if (base.starts_with("~/"))
    if (const std::string home = home_folder(); !home.empty()) base = home + "/" + base.substr(2);
  if (!base.starts_with('/')) return fw::fail("The sync folder path isn't complete.");
  if (path.starts_with('/') || path.find('\0') != std::string::npos) return fw::fail(outside_text);
  std::string joined = base;
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // "." only leads a path on purpose; inside one it is the usual no-op.
    if (part == "..") return fw::fail(outside_text);
    if (part == ".") {
      if (first) return fw::fail(outside_text);
      continue;
    }
    first = false;
    if (!joined.ends_with('/')) joined += '/';
    joined += part;
  }
  return joined;
}

fw::result<std::vector<std::string>> sync_list(const std::string& root, const std::string& dir) {
  auto folder = inside(root, dir);
  if (!folder) return folder.error();
  std::vector<std::string> names;
  const dir_ptr d(::opendir(folder->c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.starts_with('.') || name.ends_with(".tmp")) continue;
    // A name that isn't UTF-8 could not travel to the page and back as the same name.
    if (fw::lenient_utf8(name) != name) continue;
    names.emplace_back(name);
  }
  return names;
}

fw::result<std::optional<std::string>> sync_read(const std::string& root, const std::string& path) {
  auto file = file_inside(root, path);
  if (!file) return file.error();
  const auto failed = [&](const std::string& why) { return fw::fail("Couldn't read " + *file + ": " + why); };
  // Non-blocking, so a pipe left in the folder can't hold the call forever.
  const fw::owned_fd f(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(fw::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed(fw::errno_text(errno));
  const std::string too_large = fw::errno_text(EFBIG) + " (over 256 MiB)";
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > largest_sync_file) return failed(too_large);
  std::string text;
  text.reserve(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(fw::errno_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read (a cloud client writing it in place).
    if (text.size() + static_cast<std::size_t>(n) > largest_sync_file) return failed(too_large);
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (fw::lenient_utf8(text) != text) return failed("it isn't UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

fw::result<void> sync_write(const std::string& root, const std::string& path, const std::string& text) {
  auto file = file_inside(root, path);
  if (!file) return file.error();
  const std::string parent = fs::path(*file).parent_path().string();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fw::fail("Couldn't make " + parent + ": " + ec.message());
  studio::temp_file temp(*file);
  if (auto r = temp.write(text); !r) return fw::fail("Couldn't write " + *file + ": " + r.error().text);
  if (auto r = temp.commit_synced(); !r) return fw::fail("Couldn't save " + *file + ": " + r.error().text);
  return {};
}

fw::result<void> sync_remove(const std::string& root, const std::string& path) {
  auto file = file_inside(root, path);
  if (!file) return file.error();
  if (::unlink(file->c_str()) != 0 && errno != ENOENT)
    return fw::fail("Couldn't remove " + *file + ": " + fw::errno_text(errno));
  return {};
}

fw::result<std::string> sync_default_folder() {
  const std::string home = home_folder();
  // The iCloud Drive folder is the Mac's; it is still looked for, in its place in the order.
  for (const char* name : {"Dropbox", "Library/Mobile Documents/com~apple~CloudDocs", "OneDrive", "iCloudDrive"}) {
    std::error_code ec;
    if (!home.empty() && fs::is_directory(fs::path(home) / name, ec)) return "~/" + std::string(name) + "/VISTREL Sync";
  }
  return std::string("~/Documents/VISTREL Sync");
}

}  // namespace vistrel::sync
