#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, plus two ports that misbehave on purpose.
// Plain POSIX sockets and threads; one thread per connection, keep-alive honoured.
// Request bodies are read by Content-Length only (no chunked uploads).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

using header_list = std::vector<std::pair<std::string, std::string>>;

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

struct http_request {
  std::string method;
  std::string target;   // as sent: path and query
  header_list headers;  // in order, names as sent
  std::string body;

  // The first value of a header (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (iequals(n, name)) return v;
    return std::nullopt;
  }
};

struct http_response {
  int status = 200;
  std::string reason = "OK";
  header_list headers;
  std::string body;
};

namespace detail {

inline int listen_socket(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one request from fd, keeping unread bytes in buf. nullopt on EOF or a malformed head.
inline std::optional<http_request> read_request(int fd, std::string& buf) {
  auto fill = [&] {
    char chunk[16384];
    ssize_t n;
    do n = ::recv(fd, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string_view head(buf.data(), end);
  http_request req;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    if (iequals(req.headers.back().first, "Content-Length")) {
      const std::string& v = req.headers.back().second;
      if (std::from_chars(v.data(), v.data() + v.size(), length).ec != std::errc()) return std::nullopt;
    }
  }
  buf.erase(0, end + 4);
  while (buf.size() < length)
    if (!fill()) return std::nullopt;
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return req;
}

}  // namespace detail

// One request, seen by the test's handler, which answers it however the test needs.
class exchange {
 public:
  exchange(const http_request& req, int fd, const std::atomic<bool>& stopping)
      : request(req), fd_(fd), stopping_(stopping) {}

  const http_request& request;

  // A whole answer. Adds Content-Length unless given; sends no body to a HEAD.
  bool respond(const http_response& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : r.headers) {
      out += n + ": " + v + "\r\n";
      has_length = has_length || iequals(n, "Content-Length");
    }
    if (!has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (request.method != "HEAD") out += r.body;
    answered_ = true;
    return detail::send_all(fd_, out);
  }

  // Bytes exactly as given, for answers a well-behaved server wouldn't send.
  bool send_raw(std::string_view bytes) {
    answered_ = true;
    return detail::send_all(fd_, bytes);
  }

  // Blocks until the client hangs up or the server stops: a server that stalls.
  void hold() {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        if (p.revents & (POLLHUP | POLLERR)) return;
        if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
        if (p.revents & POLLIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Ends the connection once the handler returns (no keep-alive).
  void close_after() { close_ = true; }

  bool answered() const { return answered_; }
  bool closing() const { return close_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool answered_ = false;
  bool close_ = false;
};

class http_server {
 public:
  using handler = std::function<void(exchange&)>;

  explicit http_server(handler h) : handler_(std::move(h)), listen_fd_(detail::listen_socket(64)) {
    port_ = detail::port_of(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~http_server() {
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mutex_);
      for (auto& c : conns_)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : conns_) c.thread.join();  // no new connections once the acceptor is gone
  }

  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path_and_query = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

  // Every request received so far, in arrival order.
  std::vector<http_request> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Connections accepted so far, whether or not a request came on them.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }

  // Waits until at least n requests have arrived; false after the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }

 private:
  struct connection {
    int fd;
    std::thread thread;
  };

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      auto& c = conns_.emplace_back(connection{fd, {}});
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }

  void serve(connection& c) {
    std::string buf;
    for (;;) {
      auto req = detail::read_request(c.fd, buf);
      if (!req || stopping_) break;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*req);
      }
      arrived_.notify_all();
      exchange ex(*req, c.fd, stopping_);
      try {
        handler_(ex);
      } catch (...) {
        break;
      }
      auto conn = req->header("Connection");
      if (!ex.answered() || ex.closing() || (conn && iequals(*conn, "close"))) break;
    }
    std::lock_guard lock(mutex_);
    ::close(c.fd);
    c.fd = -1;
  }

  handler handler_;
  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<http_request> seen_;
  std::list<connection> conns_;  // a list, so threads can keep a reference to their entry
  std::thread acceptor_;
};

// A port whose listen queue is kept full, so the kernel drops new SYNs and a client's connect
// hangs until its own time-out. Nothing here ever accepts.
class silent_listener {
 public:
  silent_listener() : listen_fd_(detail::listen_socket(0)) {
    port_ = detail::port_of(listen_fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // With a backlog of 0 the queue holds one finished handshake; a second pending connect
    // makes sure it stays full.
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the first handshake land
  }
  ~silent_listener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path_and_query = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

 private:
  int listen_fd_;
  std::uint16_t port_ = 0;
  int fillers_[2] = {-1, -1};
};

// Accepts on a loopback port and runs `serve` on each connection, one at a time, then closes it.
// `serve` must return soon after `stopping` is set.
class connection_server {
 public:
  using handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit connection_server(handler serve) : serve_(std::move(serve)), listen_fd_(detail::listen_socket(16)) {
    port_ = detail::port_of(listen_fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~connection_server() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  connection_server(const connection_server&) = delete;
  connection_server& operator=(const connection_server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_(fd, stopping_);
      ::close(fd);
    }
  }

  handler serve_;
  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Answers each connection with fixed bytes once the client has spoken, then hangs up
// cleanly: a peer that doesn't speak HTTP, or doesn't speak TLS.
class raw_server {
 public:
  explicit raw_server(std::string greeting)
      : server_([greeting = std::move(greeting)](int fd, const std::atomic<bool>& stopping) {
          if (drain(fd, stopping, std::chrono::seconds(2), true)) {
            detail::send_all(fd, greeting);
            ::shutdown(fd, SHUT_WR);
            drain(fd, stopping, std::chrono::seconds(2), false);
          }
        }) {}

  std::uint16_t port() const { return server_.port(); }

 private:
  // Reads until EOF, the stop flag or the deadline, so closing never resets the connection.
  static bool drain(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit,
                    bool stop_at_first_bytes) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      if (stop_at_first_bytes) return true;
    }
    return false;
  }

  connection_server server_;
};

// A loopback port with nothing listening, so a connect is refused at once.
inline std::uint16_t closed_port() {
  int fd = detail::listen_socket(1);
  std::uint16_t port = detail::port_of(fd);
  ::close(fd);
  return port;
}

}  // namespace loopback
