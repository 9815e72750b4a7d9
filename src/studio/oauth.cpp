/*
 * Runs the browser half of an OAuth sign-in on this machine: it listens on a free loopback port,
 * opens the given web address in the browser with "{port}" filled in, and waits for the provider's
 * redirect back to that port. oauth_loopback accepts one connection at a time and hands each to
 * serve, which reads a single request, answers it with a 404 or a short HTML page, and closes it.
 * Only a request whose query holds "code=" or "error=" ends the wait. The result is parsed by
 * read_query and percent_decode. The wait also ends on the deadline from oauth_wait, on a stop
 * request, or on a socket error.
 */
#include "studio/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fw/handle.hpp"
#include "fw/opener.hpp"
#include "fw/stop.hpp"
#include "fw/utf8.hpp"

namespace vistrel::studio {

namespace {

// serve reads the request with one recv of at most this many bytes, so a longer first line is cut
// where the buffer ends.
constexpr std::size_t request_limit = 8192;
// When nothing arrives in this time, recv finds no bytes, the query is empty and the connection
// gets the 404.
constexpr int read_timeout_ms = 5000;

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using fw::errno_text;
using fw::owned_fd;

template <class J>
void write_result(J& j, const OAuthResult& r) {
  // A field that is absent is written as JSON null rather than left out.
  const auto text = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  j = J::object();
  j["code"] = text(r.code);
  j["state"] = text(r.state);
  j["error"] = text(r.error);
  j["port"] = r.port;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again; for example, "{port}" becomes "5000" once.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Matches space and '\t' through '\r' (tab, newline, vertical tab, form feed, carriage return).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The query of the request's target: the first line's second word, after its first "?".
std::string query_of(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A first line with fewer than two words leaves words[1] empty, which gives an empty query; for
  // example, "GET /cb?code=ab&state=x HTTP/1.1" gives "code=ab&state=x".
  std::string_view words[2];
  std::size_t found = 0;
  for (std::size_t i = 0; i < line.size() && found < 2;) {
    if (is_space(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    words[found++] = line.substr(start, i - start);
  }
  const std::size_t question = words[1].find('?');
  return question == std::string_view::npos ? std::string() : std::string(words[1].substr(question + 1));
}

OAuthResult read_query(std::string_view query) {
  OAuthResult r;
  // Using `<=` also visits the empty part after a trailing '&'. An empty key matches nothing, and
  // for a repeated key the last value wins. Only values are decoded, never keys.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, amp - start);
    const std::size_t eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    // A key with no '=' still sets its field, with an empty value.
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (key == "code")
      r.code = value;
    else if (key == "state")
      r.state = value;
    else if (key == "error")
      r.error = value;
    start = amp + 1;
  }
  return r;
}

std::string page(bool failed) {
  // The failure text is chosen whenever an error field was present, even an empty one.
  const std::string message = failed ? "Google didn't connect. You can close this tab and try again in VISTREL."
                                     : "Connected. You can close this tab and go back to VISTREL.";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>VISTREL</title></head>"
         "<body style=\"font:16px -apple-system,sans-serif;padding:48px\"><p>" +
         message + "</p></body></html>";
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a browser that has already closed from raising SIGPIPE. Short sends are
    // retried with the rest, and any other failure drops the rest of the reply.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser's problem, not the command's
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends our side, then takes in what the browser already sent: closing with unread bytes would
// reset the connection, and the browser could lose the page.
void hang_up(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  // The drain never blocks and stops at the first empty or failed read, or after 1 MiB.
  for (std::size_t total = 0; total < (1u << 20);) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// Answers one connection; the provider's answer, or nothing when the request was not it.
fw::result<std::optional<OAuthResult>> serve(int fd) {
  // What arrives first, within the read time-out, is the request; a silent browser gets a 404.
  pollfd readable{fd, POLLIN, 0};
  // A time-out or any other poll failure falls through to the read; only a stop ends the command
  // here.
  if (fw::poll_or_stop(&readable, 1, read_timeout_ms) < 0 && errno == ECANCELED) return fw::fail(fw::stopped_text);
  char buf[request_limit];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  const std::string query = query_of(fw::lenient_utf8(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0)));
  if (query.find("code=") == std::string::npos && query.find("error=") == std::string::npos) {
    // Browsers also ask for an icon and the like.
    send_all(fd, not_found);
    hang_up(fd);
    // An empty optional tells oauth_loopback to keep listening for the real redirect.
    return std::optional<OAuthResult>();
  }
  OAuthResult r = read_query(query);
  const std::string body = page(r.error.has_value());
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  hang_up(fd);
  return std::optional(std::move(r));
}

}  // namespace

void to_json(nlohmann::json& j, const OAuthResult& r) { write_result(j, r); }
void to_json(nlohmann::ordered_json& j, const OAuthResult& r) { write_result(j, r); }

std::chrono::seconds oauth_wait(std::uint64_t timeout_secs) {
  // For example, 0 becomes 30 s and 3600 becomes 900 s.
  return std::chrono::seconds(std::clamp<std::uint64_t>(timeout_secs, 30, 900));
}

std::string percent_decode(std::string_view value) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return fw::lenient_utf8(bytes);
}

fw::result<OAuthResult> oauth_loopback(const std::string& url, std::uint64_t timeoutSecs) {
  // Only a web address goes to the browser; anything else is refused before a port is taken.
  if (auto web = fw::check_web_url(url); !web) return web.error();

  // The listener is closed when the command ends, whatever the outcome.
  const owned_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0) return fw::fail(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 16) != 0)
    return fw::fail(errno_text(errno));
  socklen_t length = sizeof addr;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return fw::fail(errno_text(errno));
  const std::uint16_t port = ntohs(addr.sin_port);

  const std::string p = std::to_string(port);
  // The placeholder is also replaced in its percent-encoded form, in case the address carries its
  // braces encoded.
  if (auto opened = fw::open_web_url(replace_all(replace_all(url, "{port}", p), "%7Bport%7D", p)); !opened)
    return fw::fail("Couldn't open the browser: " + opened.error().text);

  const auto deadline = std::chrono::steady_clock::now() + oauth_wait(timeoutSecs);
  for (;;) {
    // Rounding up keeps a sub-millisecond remainder from being read as a deadline already past.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fw::fail("Timed out waiting for the browser. Try connecting again.");
    pollfd incoming{listener.fd, POLLIN, 0};
    if (fw::poll_or_stop(&incoming, 1, static_cast<int>(left.count())) < 0) {
      if (errno == ECANCELED) return fw::fail(fw::stopped_text);
      return fw::fail(errno_text(errno));
    }
    // Accepted connections block; serve() bounds its one read.
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Nothing waiting yet, or a browser that gave up on a connection before we took it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return fw::fail(errno_text(errno));
    }
    const owned_fd connection(fd);
    auto answer = serve(connection.fd);
    if (!answer) return answer.error();
    if (*answer) {
      (*answer)->port = port;
      return **answer;
    }
  }
}

}  // namespace vistrel::studio
