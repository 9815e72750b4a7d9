/*
 * Wraps a connected socket, optionally under an OpenSSL client session, behind blocking-style
 * calls built on non-blocking I/O. impl owns the descriptor, the SSL object and a buffer of bytes
 * that have been read but not yet returned. fill appends to that buffer, and wait polls for
 * whatever readiness OpenSSL or the kernel asks for, bounded by both a per-call deadline and the
 * cut-off from set_deadline. The line reads search the buffer and call fill until a newline
 * appears, and read_exact does the same for a byte count. open comes first, and start_tls clears
 * the buffer before its handshake.
 */
#include "net/stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "fw/stop.hpp"
#include "net/connect.hpp"

namespace vistrel::net {
namespace {

using clock = std::chrono::steady_clock;

// One context for every connection: loading the system's roots once, thread-safe to share.
SSL_CTX* shared_context(std::string& error) {
  // call_once builds the context a single time; every later call gets the same pointer or the same
  // error text, so a failed setup is not retried.
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  static std::string made_error;
  std::call_once(once, [] {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      made_error = "TLS could not be prepared: " + std::string(ERR_reason_error_string(ERR_get_error()) ?: "unknown error");
      return;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With no callback, a certificate that the loaded roots don't vouch for fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      made_error = "TLS could not load the system's trusted certificates.";
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
  });
  error = made_error;
  return ctx;
}

std::string tls_error_text(SSL* ssl, int ret) {
  const int err = SSL_get_error(ssl, ret);
  // A failed certificate check is reported first, with its own text, ahead of the general error
  // queue.
  if (err == SSL_ERROR_SSL) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return std::string("The server's certificate could not be verified: ") + X509_verify_cert_error_string(verify);
    const unsigned long e = ERR_peek_last_error();
    const char* reason = ERR_reason_error_string(e);
    // Cleared so that a stale entry cannot colour the next call's error.
    ERR_clear_error();
    return std::string("TLS failed: ") + (reason ? reason : "unknown error");
  }
  if (err == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    // SSL_ERROR_SYSCALL with errno 0 is an end of stream without close_notify, and it is reported
    // as a close.
    return errno ? std::string("TLS failed: ") + std::strerror(errno) : "The server closed the connection.";
  }
  if (err == SSL_ERROR_ZERO_RETURN) return "The server closed the connection.";
  ERR_clear_error();
  return "TLS failed.";
}

}  // namespace

struct stream::impl {
  int fd = -1;
  SSL* ssl = nullptr;
  milliseconds timeout{60000};
  clock::time_point cutoff = clock::time_point::max();  // set_deadline
  std::string buffer;  // read but not yet handed out

  ~impl() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits until the socket is ready for `events` or the deadline (or the cut-off) passes; a stop
  // ends it at once.
  fw::result<bool> wait(short events, clock::time_point deadline) {
    // The earlier of deadline and cutoff counts, rounded up so that 0.2 ms left still polls for 1
    // ms; with nothing left it reports a timeout without polling.
    const auto left = std::chrono::ceil<milliseconds>(std::min(deadline, cutoff) - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Capped at an hour to fit poll's int milliseconds.
    const int n = fw::poll_or_stop(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == ECANCELED) return fw::fail(fw::stopped_text);
    return fw::fail(std::string("Waiting for the server failed: ") + std::strerror(errno));
  }

  std::string too_slow() const { return "The server did not answer within " + seconds_text(timeout) + "."; }

  // Reads what is available into the buffer. False when the deadline passed first.
  fw::result<bool> fill(clock::time_point deadline) {
    char chunk[16384];
    if (fd < 0) return fw::fail("The connection is closed.");
    for (;;) {
      if (ssl) {
        ERR_clear_error();
        // OpenSSL may need the socket writable before it can read, hence POLLOUT for WANT_WRITE.
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          // Returns once any bytes arrive, however few; callers call again until they have enough.
          return true;
        }
        const int err = SSL_get_error(ssl, n);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return fw::fail(tls_error_text(ssl, n));
        auto ready = wait(events, deadline);
        if (!ready) return ready.error();
        if (!*ready) return false;
      } else {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        // recv returning 0 is the peer's orderly close.
        if (n == 0) return fw::fail("The server closed the connection.");
        // An interrupted recv is retried at once without polling.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return fw::fail(std::string("Reading from the server failed: ") + std::strerror(errno));
        auto ready = wait(POLLIN, deadline);
        if (!ready) return ready.error();
        if (!*ready) return false;
      }
    }
  }
};

stream::stream() : p_(std::make_unique<impl>()) {}
stream::~stream() = default;
stream::stream(stream&&) noexcept = default;
stream& stream::operator=(stream&&) noexcept = default;

fw::result<stream> stream::open(const std::string& host, std::uint16_t port, milliseconds timeout) {
  auto fd = connect(host, port, timeout);
  if (!fd) return fd.error();
  stream s;
  s.p_->fd = *fd;
  // A peer that vanished without a word is noticed within about 90 s even while we wait.
  int on = 1, idle = 60, interval = 10, count = 3;
  ::setsockopt(s.p_->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.p_->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.p_->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.p_->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(s.p_->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

fw::result<void> stream::start_tls(const std::string& host) {
  std::string error;
  SSL_CTX* ctx = shared_context(error);
  if (!ctx) return fw::fail(error);
  if (p_->ssl) return fw::fail("TLS is already on.");
  p_->ssl = SSL_new(ctx);
  if (!p_->ssl) return fw::fail("TLS could not be prepared.");
  SSL_set_fd(p_->ssl, p_->fd);

  // An address is checked against the certificate's IP entries; a name against its DNS names
  // and sent as SNI.
  in6_addr probe{};
  // probe is sized for either family, and only whether parsing succeeds matters.
  const bool is_ip = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(p_->ssl);
  const int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (set != 1) return fw::fail("TLS could not check the server's name " + host + ".");
  if (!is_ip) SSL_set_tlsext_host_name(p_->ssl, host.c_str());

  // Anything already buffered would be plain text the server sent before TLS: drop it.
  p_->buffer.clear();
  // One deadline covers the whole handshake, however many rounds it takes.
  const auto deadline = clock::now() + p_->timeout;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(p_->ssl);
    if (rc == 1) return {};
    const int err = SSL_get_error(p_->ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return fw::fail(tls_error_text(p_->ssl, rc));
    auto ready = p_->wait(events, deadline);
    if (!ready) return ready.error();
    if (!*ready) return fw::fail("The TLS handshake did not finish within " + seconds_text(p_->timeout) + ".");
  }
}

bool stream::is_tls() const { return p_->ssl != nullptr; }
void stream::set_timeout(milliseconds timeout) { p_->timeout = timeout; }
milliseconds stream::timeout() const { return p_->timeout; }
void stream::set_deadline(clock::time_point deadline) { p_->cutoff = deadline; }

fw::result<void> stream::write(std::string_view bytes) {
  if (p_->fd < 0) return fw::fail("The connection is closed.");
  // One deadline covers the whole write, so a server that takes data in a trickle still ends it
  // after the time-out.
  const auto deadline = clock::now() + p_->timeout;
  while (!bytes.empty()) {
    short events = POLLOUT;
    if (p_->ssl) {
      ERR_clear_error();
      // Each call is capped at 1 MiB so that the length fits SSL_write's int.
      const int n = SSL_write(p_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(p_->ssl, n);
      // TLS wants to read before it can write, so the wait below is for input.
      if (err == SSL_ERROR_WANT_READ) events = POLLIN;
      else if (err != SSL_ERROR_WANT_WRITE) return fw::fail(tls_error_text(p_->ssl, n));
    } else {
      // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE.
      const ssize_t n = ::send(p_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return fw::fail(std::string("Sending to the server failed: ") + std::strerror(errno));
    }
    auto ready = p_->wait(events, deadline);
    if (!ready) return ready.error();
    if (!*ready) return fw::fail("The server stopped taking data for " + seconds_text(p_->timeout) + ".");
  }
  return {};
}

fw::result<std::optional<std::string>> stream::read_line_until(clock::time_point deadline, std::size_t max) {
  std::size_t searched = 0;
  for (;;) {
    const auto nl = p_->buffer.find('\n', searched);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // Only a CR directly before the newline is removed; a CR elsewhere stays in the line.
      if (end > 0 && p_->buffer[end - 1] == '\r') --end;
      // The limit applies to the content alone: with max 10, ten bytes plus CRLF pass.
      if (end > max) return fw::fail("The server sent a line that is too long.");
      std::string line = p_->buffer.substr(0, end);
      // Erases through the newline and leaves any following bytes for the next read.
      p_->buffer.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    // With no newline yet, more than max + 2 buffered bytes can no longer end in a line within the
    // limit.
    if (p_->buffer.size() > max + 2) return fw::fail("The server sent a line that is too long.");
    // The bytes searched so far hold no newline, so the next pass scans only what fill adds.
    searched = p_->buffer.size();
    auto more = p_->fill(deadline);
    if (!more) return more.error();
    // The deadline passed: this returns nullopt, and the buffered bytes stay for a later call.
    if (!*more) return std::optional<std::string>();
  }
}

fw::result<std::string> stream::read_line(std::size_t max) {
  auto line = read_line_until(clock::now() + p_->timeout, max);
  if (!line) return line.error();
  // read_line has no use for nullopt, so a timeout there becomes an error.
  if (!*line) return fw::fail(p_->too_slow());
  return std::move(**line);
}

fw::result<std::string> stream::read_exact(std::size_t n) {
  const auto deadline = clock::now() + p_->timeout;
  // n == 0 returns an empty string at once; bytes beyond n stay buffered.
  while (p_->buffer.size() < n) {
    auto more = p_->fill(deadline);
    if (!more) return more.error();
    if (!*more) return fw::fail(p_->too_slow());
  }
  std::string out = p_->buffer.substr(0, n);
  p_->buffer.erase(0, n);
  return out;
}

// Once fd is -1, reads that need data and any write fail with "The connection is closed."; the
// buffer is emptied so that nothing read before closing is handed out.
void stream::close() {
  if (p_->ssl) {
    SSL_shutdown(p_->ssl);  // best effort on a non-blocking socket
    SSL_free(p_->ssl);
    p_->ssl = nullptr;
  }
  if (p_->fd >= 0) {
    ::close(p_->fd);
    p_->fd = -1;
  }
  p_->buffer.clear();
}

}  // namespace vistrel::net
