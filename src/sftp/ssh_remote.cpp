#include "sftp/remote.hpp"

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/result.hpp"
#include "fw/stop.hpp"
#include "net/connect.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <nlohmann/json.hpp>

namespace vistrel::sftp {
namespace {

namespace fs = std::filesystem;
using fw::c_free;

constexpr int connect_timeout_ms = 20'000;
constexpr int socket_timeout_s = 30;
constexpr long session_timeout_ms = 60'000;
// Large writes let libssh2 keep several write requests in flight instead of waiting for each.
constexpr std::size_t chunk_size = 1024 * 1024;
constexpr std::size_t sha256_length = 32;
// Larger reads let libssh2 keep several requests in flight.
constexpr std::size_t read_chunk_size = 1024 * 1024;

// ---- owners ----

// Polite end first: the server then logs a clean disconnect rather than a dropped connection.
void end_session(LIBSSH2_SESSION* s) noexcept {
  libssh2_session_disconnect(s, "Done");
  libssh2_session_free(s);
}

using session_ptr = std::unique_ptr<LIBSSH2_SESSION, c_free<end_session>>;
using sftp_ptr = std::unique_ptr<LIBSSH2_SFTP, c_free<libssh2_sftp_shutdown>>;
using handle_ptr = std::unique_ptr<LIBSSH2_SFTP_HANDLE, c_free<libssh2_sftp_close_handle>>;
using channel_ptr = std::unique_ptr<LIBSSH2_CHANNEL, c_free<libssh2_channel_free>>;

// The socket lives inside the connection object, which never moves, so it needs no move.
class socket_owner {
 public:
  socket_owner() = default;
  socket_owner(const socket_owner&) = delete;
  socket_owner& operator=(const socket_owner&) = delete;
  ~socket_owner() { reset(); }

  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// One file's bytes on their way up, mapped for its write and unmapped after it rather than taken
// from malloc. Freed into the malloc arena of the pool thread that ran the upload, the megabyte
// stayed there (glibc trims a thread's arena only past a threshold that the process's large frees
// had raised), so each of the pool's threads that ever uploaded kept about 1.4 MiB: a gallery's
// uploads grew the window's process by some 20 MiB it no longer used.
class write_buffer {
 public:
  write_buffer()
      : data_(static_cast<char*>(::mmap(nullptr, chunk_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~write_buffer() {
    if (ok()) ::munmap(data_, chunk_size);
  }
  write_buffer(const write_buffer&) = delete;
  write_buffer& operator=(const write_buffer&) = delete;

  bool ok() const { return data_ != MAP_FAILED; }
  char* data() const { return data_; }
  static constexpr std::size_t size() { return chunk_size; }

 private:
  char* data_;
};

// ---- error texts ----

std::string session_error(LIBSSH2_SESSION* s) {
  char* message = nullptr;
  int length = 0;
  int code = libssh2_session_last_error(s, &message, &length, 0);
  if (message && length > 0) return std::string(message, static_cast<std::size_t>(length));
  return "SSH error " + std::to_string(code);
}

std::string status_text(unsigned long status) {
  switch (status) {
    case LIBSSH2_FX_OK: return "No error";
    case LIBSSH2_FX_EOF: return "End of file";
    case LIBSSH2_FX_NO_SUCH_FILE: return "No such file";
    case LIBSSH2_FX_PERMISSION_DENIED: return "Permission denied";
    case LIBSSH2_FX_FAILURE: return "The server couldn't do it";
    case LIBSSH2_FX_BAD_MESSAGE: return "Bad message";
    case LIBSSH2_FX_NO_CONNECTION: return "No connection";
    case LIBSSH2_FX_CONNECTION_LOST: return "Connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "Operation not supported";
    case LIBSSH2_FX_INVALID_HANDLE: return "Invalid handle";
    case LIBSSH2_FX_NO_SUCH_PATH: return "No such path";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "File already exists";
    case LIBSSH2_FX_WRITE_PROTECT: return "Write protected";
    case LIBSSH2_FX_NO_MEDIA: return "No media";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "No space left on the server";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "Quota exceeded";
    case LIBSSH2_FX_UNKNOWN_PRINCIPAL: return "Unknown principal";
    case LIBSSH2_FX_LOCK_CONFLICT: return "Lock conflict";
    case LIBSSH2_FX_DIR_NOT_EMPTY: return "Folder not empty";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "Not a folder";
    case LIBSSH2_FX_INVALID_FILENAME: return "Invalid file name";
    case LIBSSH2_FX_LINK_LOOP: return "Too many symbolic links";
    default: return "SFTP status " + std::to_string(status);
  }
}

// The server's status when it refused; libssh2's own text for anything else (time-outs,
// a dropped connection), where the last status would be stale.
std::string sftp_error(LIBSSH2_SESSION* s, LIBSSH2_SFTP* sftp) {
  if (libssh2_session_last_errno(s) == LIBSSH2_ERROR_SFTP_PROTOCOL) return status_text(libssh2_sftp_last_error(sftp));
  return session_error(s);
}

// ---- TCP ----

// Every address in turn (net::connect), then a blocking socket, as libssh2's blocking calls want,
// with its own time-outs on each read and write.
fw::result<void> tcp_connect(const endpoint& e, socket_owner& sock) {
  auto fd = net::connect(e.addresses, std::chrono::milliseconds(connect_timeout_ms));
  if (!fd) return fd.error();
  sock.reset(*fd);
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{socket_timeout_s, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

// Run by a stop on the thread that requests it: a blocked recv or send in libssh2 returns at
// once, and so does every later one on this socket.
struct shut_down {
  int fd;
  void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
};

// ---- the server's first bytes ----

// libssh2 skips lines before "SSH-", as the protocol allows, so an FTP server, which greets and
// then waits, would hold the handshake for the whole session time-out. A first line in the form
// of an FTP reply ("220 ...") ends it at once instead.
struct greeting_check {
  using recv_fn = ssize_t (*)(libssh2_socket_t, void*, size_t, int, void**);
  recv_fn next = nullptr;
  char head[4] = {};
  std::size_t seen = 0;
  bool ftp_reply = false;
};

bool is_reply_code(const char (&head)[4]) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(head[0]) && digit(head[1]) && digit(head[2]) && (head[3] == ' ' || head[3] == '-');
}

// Stands between libssh2 and its own receive function; *abstract is the session's, our check.
ssize_t checked_recv(libssh2_socket_t sock, void* buffer, size_t length, int flags, void** abstract) noexcept {
  auto* check = static_cast<greeting_check*>(*abstract);
  ssize_t n = check->next(sock, buffer, length, flags, abstract);
  if (n <= 0 || check->seen == sizeof check->head) return n;
  const char* bytes = static_cast<const char*>(buffer);
  for (ssize_t i = 0; i < n && check->seen < sizeof check->head; ++i) check->head[check->seen++] = bytes[i];
  if (check->seen == sizeof check->head && is_reply_code(check->head)) {
    check->ftp_reply = true;
    return -ECONNABORTED;
  }
  return n;
}

// ---- known host keys ----

// As OpenSSH prints it, so the user can compare it with what the host publishes.
std::string fingerprint(std::string_view sha256) {
  std::string b64 = fw::base64_encode(sha256);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::mutex& keys_lock() {
  // Never destroyed: a pool worker may still connect while statics are torn down.
  static auto* lock = new std::mutex;
  return *lock;
}

// An unreadable or damaged file reads as empty: the next login records the key afresh.
nlohmann::json read_keys(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  auto keys = nlohmann::json::parse(in, nullptr, false);
  if (!keys.is_object()) return nlohmann::json::object();
  return keys;
}

// A new file renamed over the old one, so a crash never leaves half a file.
bool write_keys(const fs::path& file, const nlohmann::json& keys) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const std::string text = keys.dump(2) + "\n";
  fs::path temp = file;
  temp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(temp, file, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

std::optional<std::string> stored_key(const fs::path& file, const std::string& name) {
  std::lock_guard guard(keys_lock());
  auto keys = read_keys(file);
  auto it = keys.find(name);
  if (it == keys.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Re-read under the lock so a key another connection recorded meanwhile is kept.
bool record_key(const fs::path& file, const std::string& name, const std::string& key) {
  std::lock_guard guard(keys_lock());
  auto keys = read_keys(file);
  keys[name] = key;
  return write_keys(file, keys);
}

std::string identity_changed(const std::string& key) {
  return "The hosting server's identity has changed since the last connection (its key is now " + key +
         "). If your host moved your site to a new server, accept the new key in Settings → Hosting; otherwise "
         "someone may be intercepting the connection.";
}

// ---- the SFTP extension libssh2 can't send ----

// A second SFTP channel on the session, for posix-rename@openssh.com: libssh2 1.10 neither sends
// it nor tells which extensions the server offers, so this channel asks the server itself.
class extension_channel {
 public:
  // Opens the channel, starts the "sftp" subsystem and reads the extensions the server offers.
  static fw::result<std::unique_ptr<extension_channel>> open(LIBSSH2_SESSION* s) {
    auto ext = std::unique_ptr<extension_channel>(new extension_channel(s));
    ext->channel_.reset(libssh2_channel_open_session(s));
    if (!ext->channel_) return fw::fail(session_error(s));
    if (libssh2_channel_subsystem(ext->channel_.get(), "sftp") != 0) return fw::fail(session_error(s));
    std::string init;
    put_u8(init, fxp_init);
    put_u32(init, 3);
    if (auto sent = ext->send(init); !sent) return sent.error();
    auto version = ext->receive();
    if (!version) return version.error();
    reader in{*version};
    if (in.u8() != fxp_version) return fw::fail("The server's SFTP greeting was garbled.");
    in.u32();
    while (!in.done()) {
      const std::string name = in.text(), data = in.text();
      if (in.ok && name == "posix-rename@openssh.com" && data == "1") ext->posix_rename_ = true;
    }
    return ext;
  }

  bool offers_posix_rename() const { return posix_rename_; }

  // The server's status for posix-rename of `from` to `to`: LIBSSH2_FX_OK when done.
  fw::result<unsigned long> posix_rename(const std::string& from, const std::string& to) {
    const std::uint32_t id = ++last_id_;
    std::string request;
    put_u8(request, fxp_extended);
    put_u32(request, id);
    put_text(request, "posix-rename@openssh.com");
    put_text(request, from);
    put_text(request, to);
    if (auto sent = send(request); !sent) return sent.error();
    auto answer = receive();
    if (!answer) return answer.error();
    reader in{*answer};
    const bool status = in.u8() == fxp_status, same = in.u32() == id;
    const unsigned long code = in.u32();
    if (!in.ok || !status || !same) return fw::fail("The server's answer to a rename was garbled.");
    return code;
  }

 private:
  static constexpr std::uint8_t fxp_init = 1, fxp_version = 2, fxp_status = 101, fxp_extended = 200;
  static constexpr std::uint32_t max_packet = 256 * 1024;

  explicit extension_channel(LIBSSH2_SESSION* s) : session_(s) {}

  static void put_u8(std::string& out, std::uint8_t v) { out += static_cast<char>(v); }
  static void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  static void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }

  // Reads a packet's fields in order; a field past the end reads as empty and clears `ok`.
  struct reader {
    std::string_view rest;
    bool ok = true;
    bool done() const { return !ok || rest.empty(); }
    std::string_view take(std::size_t n) {
      if (rest.size() < n) {
        ok = false;
        rest = {};
        return {};
      }
      const std::string_view out = rest.substr(0, n);
      rest.remove_prefix(n);
      return out;
    }
    std::uint8_t u8() {
      const auto b = take(1);
      return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
    }
    std::uint32_t u32() {
      std::uint32_t v = 0;
      for (const char c : take(4)) v = (v << 8) | static_cast<std::uint8_t>(c);
      return v;
    }
    std::string text() { return std::string(take(u32())); }
  };

  fw::result<void> send(std::string_view body) {
    std::string packet;
    put_u32(packet, static_cast<std::uint32_t>(body.size()));
    packet += body;
    std::string_view rest = packet;
    while (!rest.empty()) {
      const ssize_t n = libssh2_channel_write(channel_.get(), rest.data(), rest.size());
      if (n < 0) return fw::fail(session_error(session_));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  fw::result<void> read_exactly(char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = libssh2_channel_read(channel_.get(), out, n);
      if (got < 0) return fw::fail(session_error(session_));
      if (got == 0) return fw::fail("The server closed the SFTP channel.");
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return {};
  }

  fw::result<std::string> receive() {
    char head[4];
    if (auto r = read_exactly(head, sizeof head); !r) return r.error();
    const std::uint32_t length = reader{std::string_view(head, sizeof head)}.u32();
    if (length == 0 || length > max_packet) return fw::fail("The server's SFTP packet was garbled.");
    std::string body(length, '\0');
    if (auto r = read_exactly(body.data(), body.size()); !r) return r.error();
    return body;
  }

  LIBSSH2_SESSION* session_;
  channel_ptr channel_;
  bool posix_rename_ = false;
  std::uint32_t last_id_ = 0;
};

// ---- the connection ----

std::string last_component(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

unsigned int path_length(const std::string& path) { return static_cast<unsigned int>(path.size()); }

class ssh_remote final : public remote {
 public:
  explicit ssh_remote(const fw::stop_signal& s) : stop(s) {}

  // Members in the order libssh2 needs them released, last first. The stop's callback goes
  // before the socket closes: once it is gone no shutdown can reach a reused descriptor.
  const fw::stop_signal& stop;
  socket_owner socket;
  std::optional<std::stop_callback<shut_down>> on_stop;
  greeting_check greeting;  // the session's abstract pointer
  session_ptr session;
  sftp_ptr sftp;
  // Opened at the first rename; null before it and where the server can't have one.
  std::unique_ptr<extension_channel> extensions;
  bool extensions_tried = false;
  bool posix_rename_refused = false;

  // A failure after a stop is the stop's, whatever libssh2 made of the shut socket.
  static fw::failure failed(std::string text) { return fw::fail_unless_stopped(std::move(text)); }

  fw::result<void> exists_dir(const std::string& path) override {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat_ex(sftp.get(), path.data(), path_length(path), LIBSSH2_SFTP_STAT, &attrs) != 0)
      return failed(error());
    return {};
  }

  fw::result<void> write(const std::string& path, const byte_source& source, std::optional<unsigned> mode) override {
    // Created with the mode it is to have, so a 0600 script is never readable by others on its way.
    handle_ptr file(libssh2_sftp_open_ex(sftp.get(), path.data(), path_length(path),
                                         LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                         static_cast<long>(mode.value_or(default_file_mode) & 0777),
                                         LIBSSH2_SFTP_OPENFILE));
    if (!file) return failed("Couldn't write " + path + ": " + error());
    // The server's umask may have taken bits off, and the special bits need a setstat anyway; a
    // server that refuses leaves the mode the open gave.
    if (mode && *mode != default_file_mode) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      attrs.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
      attrs.permissions = *mode;
      libssh2_sftp_fsetstat(file.get(), &attrs);
    }
    auto stopped = [&](const std::string& why) { return failed("Upload of " + path + " stopped: " + why); };

    const write_buffer buf;
    if (!buf.ok()) return stopped(std::strerror(errno));
    for (;;) {
      auto got = source(buf.data(), buf.size());
      if (!got) return stopped(got.error().text);
      if (*got == 0) break;
      std::string_view rest(buf.data(), std::min(*got, buf.size()));
      while (!rest.empty()) {
        ssize_t n = libssh2_sftp_write(file.get(), rest.data(), rest.size());
        if (n < 0) return stopped(error());
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // The server may only report a full disk or quota when the handle closes.
    if (libssh2_sftp_close_handle(file.release()) != 0) return stopped(error());
    return {};
  }

  fw::result<void> unlink(const std::string& path) override {
    if (libssh2_sftp_unlink_ex(sftp.get(), path.data(), path_length(path)) != 0) return failed(error());
    return {};
  }

  // posix-rename@openssh.com where the server offers it. One that answers it as unsupported or
  // denied (OpenSSH started with "-P posix-rename" denies it) gets the plain rename for the rest
  // of the connection; a denial that was about the folder fails the plain rename the same way.
  fw::result<void> rename(const std::string& from, const std::string& to) override {
    if (auto* ext = posix_renamer()) {
      auto status = ext->posix_rename(from, to);
      if (!status) return failed(status.error().text);
      if (*status == LIBSSH2_FX_OK) return {};
      if (*status != LIBSSH2_FX_OP_UNSUPPORTED && *status != LIBSSH2_FX_PERMISSION_DENIED)
        return failed(status_text(*status));
      posix_rename_refused = true;
    }
    // The flags reach only servers of SFTP version 5 and up; version 3, OpenSSH's, refuses a
    // target that exists.
    if (libssh2_sftp_rename_ex(sftp.get(), from.data(), path_length(from), to.data(), path_length(to),
                               LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                   LIBSSH2_SFTP_RENAME_NATIVE) != 0)
      return failed(error());
    return {};
  }

  bool replaces_in_one_step() override { return posix_renamer() != nullptr; }

  fw::result<std::optional<std::vector<dir_entry>>> list(const std::string& path) override {
    handle_ptr dir(libssh2_sftp_open_ex(sftp.get(), path.data(), path_length(path), 0, 0, LIBSSH2_SFTP_OPENDIR));
    if (!dir) {
      if (!missing()) return failed(error());
      // OpenSSH answers so for a file's path too: only a stat tells the two apart.
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (libssh2_sftp_stat_ex(sftp.get(), path.data(), path_length(path), LIBSSH2_SFTP_LSTAT, &attrs) == 0)
        return failed(status_text(LIBSSH2_FX_NOT_A_DIRECTORY));
      if (!missing()) return failed(error());
      return std::optional<std::vector<dir_entry>>();
    }
    std::vector<dir_entry> entries;
    std::vector<char> name(4096);
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      int n = libssh2_sftp_readdir_ex(dir.get(), name.data(), name.size(), nullptr, 0, &attrs);
      if (n < 0) return failed(error());
      if (n == 0) break;
      std::string last = last_component(std::string_view(name.data(), static_cast<std::size_t>(n)));
      if (last.empty()) continue;
      const bool has_mode = attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS;
      const bool is_dir = has_mode && (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
      std::optional<unsigned> mode;
      if (has_mode) mode = static_cast<unsigned>(attrs.permissions & 07777);
      // The listing's attributes are a link's own (0777): the mode is its target's, where the
      // link leads to a file.
      if (has_mode && (attrs.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFLNK) {
        const std::string linked = path + "/" + last;
        LIBSSH2_SFTP_ATTRIBUTES target{};
        mode.reset();
        if (libssh2_sftp_stat_ex(sftp.get(), linked.data(), path_length(linked), LIBSSH2_SFTP_STAT, &target) == 0 &&
            (target.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
            (target.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFREG)
          mode = static_cast<unsigned>(target.permissions & 07777);
      }
      entries.push_back({std::move(last), is_dir, mode});
    }
    return std::optional(std::move(entries));
  }

  bool mkdir(const std::string& path) override {
    return libssh2_sftp_mkdir_ex(sftp.get(), path.data(), path_length(path),
                                 LIBSSH2_SFTP_S_IRWXU | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IXGRP |
                                     LIBSSH2_SFTP_S_IROTH | LIBSSH2_SFTP_S_IXOTH) == 0;
  }

  fw::result<void> rmdir(const std::string& path) override {
    if (libssh2_sftp_rmdir_ex(sftp.get(), path.data(), path_length(path)) != 0) return failed(error());
    return {};
  }

  fw::result<file_slice> read(const std::string& path, std::uint64_t offset, std::size_t limit) override {
    handle_ptr file(
        libssh2_sftp_open_ex(sftp.get(), path.data(), path_length(path), LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE));
    if (!file) return file_slice{};
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_fstat_ex(file.get(), &attrs, 0) != 0 || !(attrs.flags & LIBSSH2_SFTP_ATTR_SIZE))
      return file_slice{};
    file_slice slice{attrs.filesize, {}};
    if (slice.size <= offset) return slice;

    libssh2_sftp_seek64(file.get(), offset);
    std::string& out = slice.bytes;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, slice.size - offset)));
    while (out.size() < limit) {
      const std::size_t had = out.size();
      const std::size_t want = std::min(limit - had, read_chunk_size);
      out.resize(had + want);
      ssize_t n = libssh2_sftp_read(file.get(), out.data() + had, want);
      if (n < 0) return failed(error());
      out.resize(had + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    return slice;
  }

  void close() override {
    extensions.reset();
    sftp.reset();
    session.reset();
    on_stop.reset();
    socket.reset();
  }

 private:
  std::string error() { return sftp_error(session.get(), sftp.get()); }
  // Whether the server's answer to the last request was that its path isn't there.
  bool missing() {
    if (libssh2_session_last_errno(session.get()) != LIBSSH2_ERROR_SFTP_PROTOCOL) return false;
    const unsigned long status = libssh2_sftp_last_error(sftp.get());
    return status == LIBSSH2_FX_NO_SUCH_FILE || status == LIBSSH2_FX_NO_SUCH_PATH;
  }

  // The channel for posix-rename, opened once; null where the server doesn't offer it, refused
  // it, or couldn't open a second channel (the plain rename then tells what is wrong).
  extension_channel* posix_renamer() {
    if (!extensions_tried) {
      extensions_tried = true;
      if (auto opened = extension_channel::open(session.get())) extensions = std::move(*opened);
    }
    if (!extensions || posix_rename_refused || !extensions->offers_posix_rename()) return nullptr;
    return extensions.get();
  }
};

}  // namespace

fw::result<std::unique_ptr<remote>> connect_sftp(const endpoint& e, const host_keys& keys) {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { libssh2_init(0); });

  const std::string port = std::to_string(e.port);
  auto r = std::make_unique<ssh_remote>(fw::this_thread_stop());

  if (auto c = tcp_connect(e, r->socket); !c)
    return r->failed("Couldn't reach " + e.host + " on port " + port + ": " + c.error().text);
  // Runs at once if the stop came already.
  r->on_stop.emplace(r->stop.token(), shut_down{r->socket.get()});

  r->session.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, &r->greeting));
  if (!r->session) return fw::fail("Couldn't start an SSH session.");
  LIBSSH2_SESSION* s = r->session.get();
  libssh2_session_set_timeout(s, session_timeout_ms);
  r->greeting.next = reinterpret_cast<greeting_check::recv_fn>(
      libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&checked_recv)));

  if (libssh2_session_handshake(s, r->socket.get()) != 0) {
    std::string why = r->greeting.ftp_reply
                          ? "it greeted with \"" + std::string(r->greeting.head, 3) + "\", as FTP servers do"
                          : session_error(s);
    // No goodbye: without a finished handshake there is nothing to send it over.
    libssh2_session_free(r->session.release());
    return r->failed("Port " + port + " answered, but it isn't an SFTP server (" + why +
                     "). Port 21 is FTP: pick FTP as the connection type, or use your host's SFTP port.");
  }

  // The key is checked before the password leaves this computer.
  const char* hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash) return r->failed("The hosting server didn't show its key.");
  const std::string key = fingerprint(std::string_view(hash, sha256_length));
  const std::string name = e.host + ":" + port;
  const auto known = stored_key(keys.file, name);
  if (known && *known != key && keys.accept != key) return fw::fail(identity_changed(key));

  if (libssh2_userauth_password_ex(s, e.username.data(), static_cast<unsigned int>(e.username.size()),
                                   e.password.data(), static_cast<unsigned int>(e.password.size()), nullptr) != 0)
    return r->failed("Login failed: " + session_error(s));

  // Only after a login, so a mistyped password doesn't pin the key. A file that can't be
  // written leaves this host unpinned, no less safe than a first contact.
  if (known != key) record_key(keys.file, name, key);

  r->sftp.reset(libssh2_sftp_init(s));
  if (!r->sftp) return r->failed(session_error(s));
  return std::unique_ptr<remote>(std::move(r));
}

}  // namespace vistrel::sftp
