#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "fw/base64.hpp"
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

std::string too_large_text() {
  return "it's over " + std::to_string(largest_sync_file >> 20) + " MiB, more than a sync file holds";
}

// What a command acts on: the chosen folder ("~/" expanded) and the plain names that lead from
// it, and the two joined for messages.
struct target {
  std::string chosen;  // the folder as the user chose it, trimmed
  std::string root;
  std::vector<std::string> names;
  std::string path;

  // The root joined with the first `count` names.
  std::string prefix(std::size_t count) const {
    std::string p = root;
    for (std::size_t i = 0; i < count; ++i) {
      if (!p.ends_with('/')) p += '/';
      p += names[i];
    }
    return p;
  }
};

fw::result<target> target_of(const std::string& root, const std::string& path) {
  target t;
  t.chosen = trim(root);
  t.root = t.chosen;
  if (t.root.starts_with("~/"))
    if (const std::string home = home_folder(); !home.empty()) t.root = home + "/" + t.root.substr(2);
  if (!t.root.starts_with('/')) return fw::fail("The sync folder path isn't complete.");
  if (path.starts_with('/') || path.find('\0') != std::string::npos) return fw::fail(outside_text);
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // "." only leads a path on purpose; inside one it is the usual no-op.
    if (part == "..") return fw::fail(outside_text);
    if (part == ".") {
      if (t.names.empty()) return fw::fail(outside_text);
      continue;
    }
    t.names.emplace_back(part);
  }
  t.path = t.prefix(t.names.size());
  return t;
}

// A path to a file: at least one name, so it never means the sync folder itself.
fw::result<target> file_target(const std::string& root, const std::string& path) {
  auto t = target_of(root, path);
  if (t && t->names.empty()) return fw::fail(outside_text);
  return t;
}

bool is_link(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Why a command stopped at a link: the file itself, or a folder on the way to it.
std::string link_text(const target& t, const std::string& link) {
  return (link == t.path ? std::string("it's") : link + " is") + " a link, which the sync folder doesn't follow";
}

// How far a walk got: the last folder it opened, or why it stopped.
struct walked {
  int fd = -1;
  int error = 0;      // errno of the step that failed
  std::string link;   // the link it met instead of a folder
  bool gone = false;  // the chosen folder itself isn't there
};

// A chosen folder that isn't there is most likely on a drive not mounted or in a cloud folder
// whose app isn't running: taken for an empty folder, a pass would write into a new one and move
// on without the other computers' files.
std::string gone_text(const target& t) {
  return "The sync folder " + t.chosen + " isn't there. Is its drive or cloud app running?";
}

// Opens the chosen folder, then its first `depth` names one at a time, each inside the folder
// opened before it and never through a link: what the path's text says is where the command
// acts, whatever links the folder's writers (or a cloud client's conflict copies) put in it.
// The chosen folder itself may be a link, as the user picked it, and is never made here (only
// choosing it in Settings does). `make` makes missing folders under it, 0777 before the umask.
walked walk(const target& t, std::size_t depth, bool make) {
  walked w;
  int fd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.error = errno;
    w.gone = w.error == ENOENT;
    return w;
  }
  for (std::size_t i = 0; i < depth; ++i) {
    const fw::owned_fd parent(fd);
    const char* name = t.names[i].c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(parent.fd, name, flags);
    if (fd < 0 && errno == ENOENT && make && (::mkdirat(parent.fd, name, 0777) == 0 || errno == EEXIST))
      fd = ::openat(parent.fd, name, flags);
    if (fd < 0) {
      w.error = errno;
      // A link to a folder fails as "not a folder" when it isn't followed.
      if (w.error == ENOTDIR || w.error == ELOOP)
        if (is_link(parent.fd, t.names[i])) w.link = t.prefix(i + 1);
      return w;
    }
  }
  w.fd = fd;
  return w;
}

// The text of a walk that stopped.
std::string stopped_text(const target& t, const walked& w) {
  return w.link.empty() ? fw::errno_text(w.error) : link_text(t, w.link);
}

// The same path as the kernel sees an open folder, so a file made or renamed there lands in
// that folder even if a link has since replaced a name on the way to it.
std::string in_folder(int dir, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

}  // namespace

fw::result<std::string> inside(const std::string& root, const std::string& path) {
  auto t = target_of(root, path);
  if (!t) return t.error();
  return t->path;
}

fw::result<std::vector<std::string>> sync_list(const std::string& root, const std::string& dir) {
  auto t = target_of(root, dir);
  if (!t) return t.error();
  std::vector<std::string> names;
  const walked w = walk(*t, t->names.size(), false);
  if (w.gone) return fw::fail(gone_text(*t));
  if (w.fd < 0) {
    if (w.error == ENOENT) return names;
    return fw::fail("Couldn't list " + t->path + ": " + stopped_text(*t, w));
  }
  const dir_ptr d(::fdopendir(w.fd));
  if (!d) {
    const int error = errno;
    ::close(w.fd);
    return fw::fail("Couldn't list " + t->path + ": " + fw::errno_text(error));
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      // A listing cut short is not the folder's whole content.
      if (errno != 0) return fw::fail("Couldn't list " + t->path + ": " + fw::errno_text(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name.starts_with('.') || name.ends_with(".tmp")) continue;
    // A name that isn't UTF-8 could not travel to the page and back as the same name.
    if (fw::lenient_utf8(name) != name) continue;
    names.emplace_back(name);
  }
  return names;
}

namespace {

// A write's hidden temporary that a crash left behind (".NAME.part-…", as studio::temp_file names
// them). Only old ones go: a younger one may be another computer's write that a cloud client is
// still bringing in.
constexpr std::time_t stale_part_seconds = 3600;

void remove_stale_parts(int folder_fd) {
  const int fd = ::dup(folder_fd);
  if (fd < 0) return;
  const dir_ptr d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with('.') || name.find(".part-") == std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > stale_part_seconds) ::unlinkat(folder_fd, e->d_name, 0);
  }
}

// The length of `bytes` without a character cut off at its end, when one is.
std::size_t whole_characters(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, bytes.size()); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

std::string stamp_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

fw::result<std::optional<sync_chunk>> sync_read(const std::string& root, const std::string& path,
                                                const std::optional<std::uint64_t>& offset) {
  auto t = file_target(root, path);
  if (!t) return t.error();
  const auto failed = [&](const std::string& why) { return fw::fail("Couldn't read " + t->path + ": " + why); };
  const walked w = walk(*t, t->names.size() - 1, false);
  if (w.gone) return fw::fail(gone_text(*t));
  if (w.fd < 0) {
    if (w.error == ENOENT) return std::optional<sync_chunk>();
    return failed(stopped_text(*t, w));
  }
  const fw::owned_fd folder(w.fd);
  const std::string& name = t->names.back();
  // Non-blocking, so a pipe left in the folder can't hold the call.
  const fw::owned_fd f(::openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::optional<sync_chunk>();
    if (error == ELOOP && is_link(folder.fd, name)) return failed(link_text(*t, t->path));
    return failed(fw::errno_text(error));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed(fw::errno_text(errno));
  if (S_ISDIR(st.st_mode)) return failed(fw::errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("it isn't a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > largest_sync_file) return failed(too_large_text());
  const std::uint64_t from = std::min(offset.value_or(0), size);
  // The file's bytes are read straight into the chunk, never held whole.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size - from, sync_read_chunk)), '\0');
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(fw::errno_text(errno));
    // Shorter than it was a moment ago (a cloud client writing it in place): the stamp of the
    // next chunk tells the reader.
    if (n == 0) {
      bytes.resize(got);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A character cut by the chunk's end comes whole with the next one; at the file's end it is
  // what it is, and the check below refuses it.
  if (from + bytes.size() < size) bytes.resize(whole_characters(bytes));
  if (fw::lenient_utf8(bytes) != bytes) return failed("it isn't UTF-8 text");
  return std::optional<sync_chunk>(sync_chunk{fw::base64_encode(bytes), size, stamp_of(st)});
}

fw::result<void> sync_write(const std::string& root, const std::string& path, const std::string& text) {
  auto t = file_target(root, path);
  if (!t) return t.error();
  // Nothing larger than the others read goes out: they would refuse it.
  if (text.size() > largest_sync_file) return fw::fail("Couldn't write " + t->path + ": " + too_large_text());
  const walked w = walk(*t, t->names.size() - 1, true);
  if (w.gone) return fw::fail(gone_text(*t));
  if (!w.link.empty()) return fw::fail("Couldn't write " + t->path + ": " + link_text(*t, w.link));
  if (w.fd < 0) return fw::fail("Couldn't make " + t->prefix(t->names.size() - 1) + ": " + fw::errno_text(w.error));
  const fw::owned_fd folder(w.fd);
  const std::string& name = t->names.back();
  if (is_link(folder.fd, name)) return fw::fail("Couldn't write " + t->path + ": " + link_text(*t, t->path));
  studio::temp_file temp(in_folder(folder.fd, name));
  if (auto r = temp.write(text); !r) return fw::fail("Couldn't write " + t->path + ": " + r.error().text);
  if (auto r = temp.commit_synced(); !r) return fw::fail("Couldn't save " + t->path + ": " + r.error().text);
  remove_stale_parts(folder.fd);
  return {};
}

fw::result<void> sync_remove(const std::string& root, const std::string& path) {
  auto t = file_target(root, path);
  if (!t) return t.error();
  const auto failed = [&](const std::string& why) { return fw::fail("Couldn't remove " + t->path + ": " + why); };
  const walked w = walk(*t, t->names.size() - 1, false);
  if (w.gone) return fw::fail(gone_text(*t));
  if (w.fd < 0) {
    if (w.error == ENOENT) return {};
    return failed(stopped_text(*t, w));
  }
  const fw::owned_fd folder(w.fd);
  const std::string& name = t->names.back();
  if (is_link(folder.fd, name)) return failed(link_text(*t, t->path));
  if (::unlinkat(folder.fd, name.c_str(), 0) != 0 && errno != ENOENT) return failed(fw::errno_text(errno));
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
