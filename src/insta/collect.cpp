// Finding and reading the wanted documents of an export, from a ZIP file or a folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "fw/handle.hpp"
#include "fw/stop.hpp"
#include "fw/utf8.hpp"
#include "insta/insta.hpp"
#include "insta/read.hpp"
#include "insta/text.hpp"

namespace vistrel::insta {

namespace {

// Instagram's layout is a few folders deep; anything far deeper is not an export.
constexpr std::size_t deepest_folder = 64;

using zip_ptr = std::unique_ptr<zip_t, fw::c_free<zip_discard>>;
using zip_file_ptr = std::unique_ptr<zip_file_t, fw::c_free<zip_fclose>>;
using dir_ptr = std::unique_ptr<DIR, fw::c_free<closedir>>;

using fw::errno_text;
using fw::owned_fd;

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Hands one document on; false when it is skipped.
bool take(std::string path, std::optional<std::string> bytes, const std::function<void(Document&&)>& each) {
  if (!bytes) return false;
  each(Document{std::move(path), std::move(*bytes)});
  return true;
}

fw::result<std::size_t> collect_zip(const std::string& path, const std::function<void(Document&&)>& each) {
  // Non-blocking, so a named pipe cannot hold the open; the file must then be a plain one.
  owned_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return fw::fail("Couldn't open that file: " + errno_text(errno));
  struct stat st {};
  int zip_error = 0;
  zip_ptr archive;
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::fcntl(file.fd, F_SETFL, 0) == 0) {
    archive.reset(zip_fdopen(file.fd, 0, &zip_error));
    if (archive) file.fd = -1;  // the archive owns it now
  }
  if (!archive) return fw::fail("That isn't a .zip from Instagram. Pick the .zip, or the folder you unzipped it into.");

  std::size_t count = 0;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    if (fw::stop_requested()) return fw::fail(fw::stopped_text);
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive.get(), index, 0, &info) != 0 || !(info.valid & ZIP_STAT_NAME)) continue;
    std::string name = "/" + std::string(info.name);
    if (!wanted(name) || !(info.valid & ZIP_STAT_SIZE) || info.size > entry_limit) continue;
    // Encrypted or damaged entries don't open: no password is ever tried.
    const zip_file_ptr entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) continue;
    auto bytes = read_at_most(
        [&](char* buf, std::size_t n) { return zip_fread(entry.get(), buf, static_cast<zip_uint64_t>(n)); },
        entry_limit, static_cast<std::size_t>(info.size));
    if (take(std::move(name), std::move(bytes), each)) ++count;
  }
  return count;
}

std::optional<std::string> read_file(int dir, const char* name) {
  owned_fd file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_at_most(
      [&](char* buf, std::size_t n) {
        ssize_t got;
        do got = ::read(file.fd, buf, n);
        while (got < 0 && errno == EINTR);
        return got;
      },
      entry_limit, static_cast<std::size_t>(st.st_size));
}

fw::result<std::size_t> collect_folder(const std::string& root, const std::function<void(Document&&)>& each) {
  struct folder {
    std::string path;  // "" for the root, else "/a/b"
    std::size_t depth;
  };
  std::vector<folder> stack{{"", 0}};
  std::set<std::pair<dev_t, ino_t>> seen;  // a bind mount can make a loop without any link
  std::size_t count = 0;
  while (!stack.empty()) {
    if (fw::stop_requested()) return fw::fail(fw::stopped_text);
    const folder f = std::move(stack.back());
    stack.pop_back();
    // Below the root, a folder that became a link since it was listed is not followed either.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (f.path.empty() ? 0 : O_NOFOLLOW);
    const int fd = ::open((root + f.path).c_str(), flags);
    if (fd < 0) {
      // A link put in its place, or a path too long to name: not part of any export.
      if (!f.path.empty() && (errno == ELOOP || errno == ENAMETOOLONG)) continue;
      return fw::fail(errno_text(errno));
    }
    dir_ptr dir(::fdopendir(fd));
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return fw::fail(errno_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) continue;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return fw::fail(errno_text(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat es {};
        if (::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      std::string path = f.path + "/" + std::string(name);
      if (type == DT_DIR) {
        if (f.depth < deepest_folder) stack.push_back({std::move(path), f.depth + 1});
      } else if (type == DT_REG && wanted(path)) {
        if (fw::stop_requested()) return fw::fail(fw::stopped_text);
        if (take(std::move(path), read_file(fd, e->d_name), each)) ++count;
      }
    }
  }
  return count;
}

}  // namespace

bool wanted(std::string_view path) {
  const std::string p = ascii_lower(path);
  if (!ends_with(p, ".json") && !ends_with(p, ".html")) return false;
  if (contains(p, "/messages/")) return false;
  for (const char* part :
       {"/posts", "/reels", "comments", "threads_and_replies", "personal_information.", "profile_information"})
    if (contains(p, part)) return true;
  return false;
}

bool is_html(std::string_view path) { return ends_with(ascii_lower(path), ".html"); }

std::optional<Content> parse(std::string_view path, std::string_view bytes) {
  if (is_html(path)) return Content(std::in_place_index<1>, fw::lenient_utf8(bytes));
  auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return Content(std::in_place_index<0>, std::move(value));
}

fw::result<std::size_t> collect(const std::string& path, const std::function<void(Document&&)>& each) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return collect_folder(path, each);
  return collect_zip(path, each);
}

}  // namespace vistrel::insta
