#pragma once
// One open connection to the photographer's hosting: an SFTP channel on an SSH session, or an FTP
// control connection, plain or with explicit TLS. It lives for one command and is never shared.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fw/result.hpp"
#include "net/connect.hpp"

namespace vistrel::sftp {

struct dir_entry {
  std::string name;  // the last component only
  bool is_dir = false;
  // The permission bits (07777), where the listing gives them. A symbolic link's are those of the
  // file it points to, which its replacement takes; none where that file can't be read.
  std::optional<unsigned> mode;
  std::string link;  // where a symbolic link points, as an FTP listing shows it
};

// The mode of a file the core writes where there is no live file's mode to keep.
constexpr unsigned default_file_mode = 0644;

// Fills buf with up to cap bytes and answers how many (0 at the end), or an error text.
using byte_source = std::function<fw::result<std::size_t>(char* buf, std::size_t cap)>;

// A file's size and the raw bytes read from an offset (the caller decodes them).
struct file_slice {
  std::uint64_t size = 0;
  std::string bytes;
};

class remote {
 public:
  virtual ~remote() = default;

  // Any kind of entry at path passes (SFTP stat; FTP LIST succeeds). Else the error's text.
  virtual fw::result<void> exists_dir(const std::string& path) = 0;
  // Creates or truncates path and copies the whole source into it. The error is the whole
  // message: "Couldn't write {path}: {error}", or over SFTP "Upload of {path} stopped: {error}"
  // once the file is open. A `mode` other than the default is set on the file as well (SFTP
  // setstat, FTP SITE CHMOD, whose refusal leaves the server's default); without one, SFTP files
  // get 0644 and FTP files the server's default.
  virtual fw::result<void> write(const std::string& path, const byte_source& source,
                                 std::optional<unsigned> mode = std::nullopt) = 0;
  // The error is the server's reason, or libssh2's or libcurl's.
  virtual fw::result<void> unlink(const std::string& path) = 0;
  // Moves the file `from` to `to`. A file already at `to` is replaced in one step where the server
  // does that: over SFTP with posix-rename@openssh.com where the server offers it (OpenSSH does),
  // over FTP where RNTO overwrites (vsftpd's does). Elsewhere the server refuses, and the target
  // stays as it was. The error is the server's reason, or libssh2's or libcurl's.
  virtual fw::result<void> rename(const std::string& from, const std::string& to) = 0;
  // Whether rename() replaces a file in one step on this connection: over SFTP where the server
  // offers posix-rename and hasn't refused it. Over FTP nothing tells before a rename.
  virtual bool replaces_in_one_step() = 0;
  // The folder's entries, or none where it isn't there; a refusal is an error with the server's
  // reason. Over SFTP the server's status says the folder is missing; over FTP, whose CWD fails
  // alike for a missing folder and one it won't open, the listing of the folder above does. Hidden
  // files are listed; "." and ".." may be among the entries.
  virtual fw::result<std::optional<std::vector<dir_entry>>> list(const std::string& path) = 0;
  // Never fails: an error, or a missing folder, gives an empty list.
  std::vector<dir_entry> readdir(const std::string& path) {
    auto listed = list(path);
    return listed && *listed ? std::move(**listed) : std::vector<dir_entry>{};
  }
  // SFTP folders get mode 0755; answers only success or failure.
  virtual bool mkdir(const std::string& path) = 0;
  // The error is the server's reason, as for unlink.
  virtual fw::result<void> rmdir(const std::string& path) = 0;
  // The file's size and at most `limit` bytes from `offset`. A missing file, or one whose size
  // the server does not give, is {0, ""}; an offset at or past the size is {size, ""}. Other
  // failures while reading: the error's text.
  virtual fw::result<file_slice> read(const std::string& path, std::uint64_t offset, std::size_t limit) = 0;
  // FTP sends QUIT (its failure ignored); both release the connection. Not called when an upload
  // failed: the connection is then dropped without QUIT.
  virtual void close() = 0;
};

// Where and as whom to connect; the host is already cleaned and resolved.
struct endpoint {
  std::string host;  // for messages, the SSH key's name and the TLS name over FTPS
  std::uint16_t port = 0;
  std::vector<net::address> addresses;  // what the host resolved to, in the order to try them
  std::string username;
  std::string password;
};

// The hosts whose SSH key this computer has seen, by "host:port", in a JSON file in the
// application's config folder. The first successful login records the key; a different key
// later is refused unless the user accepted exactly that key (`accept`, its fingerprint).
struct host_keys {
  std::filesystem::path file;
  std::optional<std::string> accept;
};

// SFTP: TCP connect (20 s, every address: net::connect), 30 s socket read/write time-outs, SSH
// handshake with a 60 s blocking time-out, host key check, password login, SFTP subsystem. Errors
// are the full messages. A stop of the calling thread's work (fw::this_thread_stop) shuts the
// socket down, so whatever libssh2 waits for ends at once; the error is then fw::stopped_text.
fw::result<std::unique_ptr<remote>> connect_sftp(const endpoint& e, const host_keys& keys);

// FTP: connect (20 s, libcurl trying every address) and greeting, for tls AUTH TLS with a
// protected data channel checked against the system's certificate store, login, passive mode and
// binary type. Errors are the full messages; after a stop of the calling thread's work,
// fw::stopped_text.
fw::result<std::unique_ptr<remote>> connect_ftp(const endpoint& e, bool tls);

}  // namespace vistrel::sftp
