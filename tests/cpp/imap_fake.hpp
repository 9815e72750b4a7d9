#pragma once
// A scripted IMAP server for tests: TLS on a loopback port with the mail peers' certificate (for
// localhost and 127.0.0.1, trusted through the test CA), one conversation per connection, for
// what a real server never does on purpose: stall, lie about sizes, answer out of order.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dovecot_peer.hpp"
#include "fw/handle.hpp"
#include "inbox/imap_response.hpp"
#include "loopback_http.hpp"

namespace imap_fake {

// Plays one scripted IMAP conversation per connection over TLS, with the peers' certificate
// (for localhost and 127.0.0.1).
class server {
 public:
  class conn {
   public:
    conn(SSL* ssl, int fd, const std::atomic<bool>& stopping) : ssl_(ssl), fd_(fd), stopping_(stopping) {}

    // One line without its CRLF; nullopt once the client has gone or the server stops.
    std::optional<std::string> line() {
      for (;;) {
        if (const auto end = buf_.find("\r\n"); end != std::string::npos) {
          std::string l = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          return l;
        }
        if (!fill()) return std::nullopt;
      }
    }
    std::optional<std::string> bytes(std::size_t n) {
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      std::string out = buf_.substr(0, n);
      buf_.erase(0, n);
      return out;
    }
    // The tag of a command line.
    static std::string tag(const std::string& line) { return line.substr(0, line.find(' ')); }
    // False once the client has gone or the server stops, so a script that keeps sending ends.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (stopping_) return false;
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (!wait(SSL_get_error(ssl_, n))) return false;
      }
      return true;
    }
    // Says nothing until the client leaves.
    void hold() {
      while (fill()) {
      }
    }

   private:
    bool wait(int err) {
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, 50);
      return !stopping_;
    }
    bool fill() {
      char chunk[16384];
      for (;;) {
        if (stopping_) return false;
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
          buf_.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        if (!wait(SSL_get_error(ssl_, n))) return false;
      }
    }

    SSL* ssl_;
    int fd_;
    const std::atomic<bool>& stopping_;
    std::string buf_;
  };

  using script = std::function<void(conn&)>;

  explicit server(script s)
      : ctx_(make_context()), server_([this, s = std::move(s)](int fd, const std::atomic<bool>& stopping) {
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          SSL* ssl = SSL_new(ctx_.get());
          SSL_set_fd(ssl, fd);
          conn c(ssl, fd, stopping);
          for (;;) {
            const int rc = SSL_accept(ssl);
            if (rc == 1) {
              s(c);
              break;
            }
            pollfd p{fd, static_cast<short>(SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            const int e = SSL_get_error(ssl, rc);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || stopping) break;
            ::poll(&p, 1, 50);
          }
          SSL_free(ssl);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  static SSL_CTX* make_context() {
    // A script that writes to a client that left gets an error, not the signal that ends the tests.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const std::string dir = dovecot_peer::folder();
    SSL_CTX_use_certificate_chain_file(ctx, (dir + "/srv.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/srv.key").c_str(), SSL_FILETYPE_PEM);
    return ctx;
  }

  std::unique_ptr<SSL_CTX, fw::c_free<SSL_CTX_free>> ctx_;  // outlives the server's thread
  loopback::connection_server server_;
};

// Greets, takes LOGIN and answers SELECT. The LOGIN's arguments as they arrived (a literal
// inline as "{n}CRLF" and its bytes) go to `login`; `accept` decides on them.
inline bool greet_and_login(server::conn& c, std::string* login = nullptr,
                            const std::function<bool(const std::string&)>& accept = {}) {
  c.send("* OK fake ready\r\n");
  auto line = c.line();
  if (!line) return false;
  std::string args = line->substr(line->find("LOGIN ") + 6);
  if (const auto size = vistrel::inbox::imap::literal_size(*line)) {
    c.send("+ go on\r\n");
    auto bytes = c.bytes(*size);
    auto tail = c.line();
    if (!bytes || !tail) return false;
    args += "\r\n" + *bytes + *tail;
  }
  if (login) *login = args;
  if (accept && !accept(args)) {
    c.send(server::conn::tag(*line) + " NO [AUTHENTICATIONFAILED] Wrong password.\r\n");
    return false;
  }
  c.send(server::conn::tag(*line) + " OK Logged in\r\n");
  auto select = c.line();
  if (!select) return false;
  // Room below UIDNEXT for every UID the scripts list: a check passes over UIDs at or above it.
  c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT 1001] ok\r\n" + server::conn::tag(*select) +
         " OK done\r\n");
  return true;
}

// One response line as long as a response may be: `head`, `word` over and over to about 64 MiB,
// `tail` and CRLF. Sent a megabyte at a time, so the script itself holds little.
inline bool send_huge(server::conn& c, const std::string& head, const std::string& word, const std::string& tail = "") {
  std::string chunk = word;
  while (chunk.size() < (std::size_t{1} << 20)) chunk += chunk;
  if (!c.send(head)) return false;
  for (int i = 0; i < 63; ++i)
    if (!c.send(chunk)) return false;
  return c.send(tail + "\r\n");
}

// The UIDs a "TAG UID FETCH 3,1,2 (...)" command names, in its order.
inline std::vector<std::uint32_t> uids_of(const std::string& line) {
  const auto at = line.find("UID FETCH ");
  if (at == std::string::npos) return {};
  const auto from = at + 10;
  std::stringstream set(line.substr(from, line.find(' ', from) - from));
  std::vector<std::uint32_t> out;
  for (std::string n; std::getline(set, n, ',');) out.push_back(static_cast<std::uint32_t>(std::stoul(n)));
  return out;
}

}  // namespace imap_fake
