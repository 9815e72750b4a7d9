#pragma once
// A TCP connection to a mail server, plain or TLS, with a deadline on every connect, read and
// write, and TCP keep-alive so that a peer that vanished is noticed even while we wait. Every
// wait also ends at once when the calling thread's stop is requested (fw::this_thread_stop); the
// error is then fw::stopped_text.
//
// TLS always verifies the server's certificate against the system's trusted roots and for the
// host name (or IP address) the caller gives; there is no way to turn that off.
// Errors are English texts that never hold a password.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace vistrel::net {

using std::chrono::milliseconds;

class stream {
 public:
  stream();
  ~stream();
  stream(stream&&) noexcept;
  stream& operator=(stream&&) noexcept;

  // Resolves `host` and connects to the first of its addresses that answers within `timeout`
  // (net::connect). Errors name the reason, not the server.
  static fw::result<stream> open(const std::string& host, std::uint16_t port, milliseconds timeout);

  // The TLS handshake, verified for `host`, within the read time-out.
  fw::result<void> start_tls(const std::string& host);
  bool is_tls() const;

  // Applies to every later read and write; 60 s to start with.
  void set_timeout(milliseconds timeout);
  milliseconds timeout() const;
  // Every later wait also ends by this point, whatever the time-out (none to start with); a wait
  // it cuts short fails, or gives nullopt, as one that timed out.
  void set_deadline(std::chrono::steady_clock::time_point deadline);

  fw::result<void> write(std::string_view bytes);

  // One line without its CRLF (or bare LF). A line longer than `max` bytes is an error.
  fw::result<std::string> read_line(std::size_t max = 1 << 20);
  // Exactly n bytes.
  fw::result<std::string> read_exact(std::size_t n);
  // Like read_line, but nullopt when `deadline` passes first: for waiting on a server that may
  // rightly say nothing for a while (IMAP IDLE).
  fw::result<std::optional<std::string>> read_line_until(std::chrono::steady_clock::time_point deadline,
                                                         std::size_t max = 1 << 20);

  // Sends TLS close_notify when it can and closes the socket. Later calls fail.
  void close();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace vistrel::net
