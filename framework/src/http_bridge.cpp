#include "fw/http_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "fw/ascii.hpp"
#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/public_address.hpp"
#include "fw/result.hpp"
#include "fw/stop.hpp"
#include "fw/transfer_error.hpp"
#include "fw/web_address.hpp"

namespace fw {
namespace {

using json = nlohmann::json;

using curl_ptr = std::unique_ptr<CURL, c_free<curl_easy_cleanup>>;
using slist_ptr = std::unique_ptr<curl_slist, c_free<curl_slist_free_all>>;
using multi_ptr = std::unique_ptr<CURLM, c_free<curl_multi_cleanup>>;
using clock = std::chrono::steady_clock;

constexpr long default_connect_timeout_ms = 30'000;
constexpr long max_redirects = 20;

// Our own texts; those a transfer ends with are in fw/transfer_error.hpp.
constexpr const char* text_line_breaks = "Header values can't hold line breaks.";
constexpr const char* text_header_nul = "Header values can't hold NUL characters.";
constexpr const char* text_header_name = "A header name isn't valid.";
constexpr const char* text_bad_method = "The request method isn't valid.";
constexpr const char* text_forbidden_method = "The request method isn't allowed.";
constexpr const char* text_body_on_get = "A GET or HEAD request can't have a body.";
constexpr const char* text_bad_base64 = "The request body isn't valid base64.";
constexpr const char* text_cancelled = text_request_cancelled;
constexpr const char* text_failed = text_request_failed;

// ---- small text helpers ----



bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header bytes from the wire are read as Latin-1, one character per byte, as browsers do:
// nothing is lost and the page can always rebuild a Headers object from them.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---- arguments ----

std::string invalid_args(std::string_view op, std::string_view key, std::string_view why) {
  return invalid_args_text(key, "plugin:http|" + std::string(op), why);
}

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

result<std::int64_t> read_rid(const json& args, std::string_view op) {
  const json* v = member(args, "rid");
  if (!v) return fail(invalid_args(op, "rid", "missing"));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return v->get<std::int64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  return fail(invalid_args(op, "rid", "expected an integer"));
}

// Absent, null and 0 all mean "the default".
result<long> read_millis(const json& args, const char* key, long fallback) {
  const json* v = member(args, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    return fail(invalid_args("fetch", key, "expected a whole number of milliseconds"));
  std::uint64_t ms = v->get<std::uint64_t>();
  if (ms == 0) return fallback;
  return static_cast<long>(std::min<std::uint64_t>(ms, std::numeric_limits<long>::max()));
}

// Absent, null and 0 all mean "no cap".
result<std::uint64_t> read_cap(const json& args) {
  const json* v = member(args, "maxBytes");
  if (!v || v->is_null()) return std::uint64_t(0);
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    return fail(invalid_args("fetch", "maxBytes", "expected a whole number of bytes"));
  return v->get<std::uint64_t>();
}

result<bool> read_flag(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return fail(invalid_args("fetch", key, "expected true or false"));
  return v->get<bool>();
}

struct header_line {
  std::string name;
  std::string line;  // "Name: value", ready for libcurl
};

struct fetch_params {
  std::int64_t rid = 0;
  std::string method;
  std::string url;
  std::vector<header_line> headers;
  enum class body_kind { none, text, base64 } body = body_kind::none;
  std::string body_data;
  long connect_timeout_ms = default_connect_timeout_ms;
  long timeout_ms = 0;        // 0: no limit
  std::uint64_t max_bytes = 0;  // 0: no cap
  bool truncate = false;        // at the cap, keep what came and answer it
  bool public_only = false;
};

bool is_get_or_head(std::string_view m) { return m == "GET" || m == "HEAD"; }

result<fetch_params> parse_fetch(json& args) {
  constexpr std::string_view op = "fetch";
  if (!args.is_object()) return fail(invalid_args(op, "args", "expected an object"));
  fetch_params p;

  auto rid = read_rid(args, op);
  if (!rid) return rid.error();
  p.rid = *rid;

  auto text_arg = [&](const char* key, std::string& out) -> std::optional<failure> {
    auto it = args.find(key);
    if (it == args.end()) return fail(invalid_args(op, key, "missing"));
    if (!it->is_string()) return fail(invalid_args(op, key, "expected text"));
    out = std::move(it->get_ref<std::string&>());
    return std::nullopt;
  };
  if (auto bad = text_arg("method", p.method)) return *bad;
  if (auto bad = text_arg("url", p.url)) return *bad;

  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    const char* shape = "expected a list of [name, value] text pairs";
    if (!it->is_array()) return fail(invalid_args(op, "headers", shape));
    for (auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail(invalid_args(op, "headers", shape));
    }
  }

  if (auto it = args.find("body"); it != args.end() && !it->is_null()) {
    const char* shape = "expected null, {\"text\": …} or {\"base64\": …}";
    if (!it->is_object() || it->size() != 1) return fail(invalid_args(op, "body", shape));
    auto only = it->begin();
    const bool text = only.key() == "text";
    if (!only->is_string() || (!text && only.key() != "base64")) return fail(invalid_args(op, "body", shape));
    p.body = text ? fetch_params::body_kind::text : fetch_params::body_kind::base64;
    p.body_data = std::move(only->get_ref<std::string&>());
  }

  auto connect = read_millis(args, "connectTimeoutMs", default_connect_timeout_ms);
  if (!connect) return connect.error();
  p.connect_timeout_ms = *connect;
  auto total = read_millis(args, "timeoutMs", 0);
  if (!total) return total.error();
  p.timeout_ms = *total;
  auto cap = read_cap(args);
  if (!cap) return cap.error();
  p.max_bytes = *cap;
  auto public_only = read_flag(args, "publicOnly");
  if (!public_only) return public_only.error();
  p.public_only = *public_only;
  auto truncate = read_flag(args, "truncate");
  if (!truncate) return truncate.error();
  p.truncate = *truncate;

  // The shape is right; now what the values say.
  if (!starts_with_nocase(p.url, "http://") && !starts_with_nocase(p.url, "https://")) return fail(text_only_web);

  if (!is_token(p.method)) return fail(text_bad_method);
  for (const char* m : {"CONNECT", "TRACE", "TRACK"})
    if (iequals(p.method, m)) return fail(text_forbidden_method);
  // Like fetch: the common methods are matched in any case and sent in upper case.
  for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
    if (iequals(p.method, m)) p.method = m;

  if (is_get_or_head(p.method) && !p.body_data.empty()) return fail(text_body_on_get);
  if (is_get_or_head(p.method)) p.body = fetch_params::body_kind::none;

  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    for (auto& pair : *it) {
      const auto& name = pair[0].get_ref<const std::string&>();
      const auto& raw = pair[1].get_ref<const std::string&>();
      if (name.find_first_of("\r\n") != std::string::npos || raw.find_first_of("\r\n") != std::string::npos)
        return fail(text_line_breaks);
      if (!is_token(name)) return fail(text_header_name);
      if (raw.find('\0') != std::string::npos) return fail(text_header_nul);
      auto value = trim_ows(raw);
      // "Name:" would make libcurl drop the header; "Name;" sends it empty.
      p.headers.push_back({name, value.empty() ? name + ";" : name + ": " + std::string(value)});
    }
  }
  return p;
}

// ---- the proxy from the environment ----

struct ip_bytes {
  int family = 0;
  unsigned char b[16] = {};
};

std::optional<ip_bytes> parse_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  ip_bytes out;
  if (inet_pton(AF_INET, s.c_str(), out.b) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.b) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

bool same_prefix(const ip_bytes& a, const ip_bytes& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a.b[i] & mask) != (b.b[i] & mask)) return false;
  }
  return true;
}

// Whether a no_proxy list exempts `host`, read as libcurl reads it: entries apart by commas or
// blanks; "*" for every host; a name matches itself and the names under it, a leading dot aside;
// an address matches itself, or its network when written with "/bits".
bool no_proxy_matches(std::string_view list, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto ip = parse_ip(host);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = list.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view token = list.substr(i, j - i);
    i = j + 1;
    if (token.empty()) continue;
    if (token == "*") return true;
    if (ip) {
      int width = ip->family == AF_INET ? 32 : 128, bits = width;
      if (auto slash = token.find('/'); slash != std::string_view::npos) {
        bits = std::atoi(std::string(token.substr(slash + 1)).c_str());
        token = token.substr(0, slash);
      }
      auto net = parse_ip(token);
      if (net && net->family == ip->family && bits >= 0 && bits <= width && same_prefix(*ip, *net, bits)) return true;
    } else {
      if (token.front() == '.') token.remove_prefix(1);
      if (!token.empty() && token.back() == '.') token.remove_suffix(1);
      if (token.empty()) continue;
      if (iequals(host, token)) return true;
      if (host.size() > token.size() && host[host.size() - token.size() - 1] == '.' &&
          iequals(host.substr(host.size() - token.size()), token))
        return true;
    }
  }
  return false;
}

// The proxy libcurl would take from the environment for this origin, or "" for none. The bridge
// decides and tells libcurl explicitly, so the two never disagree on whether a request goes
// through a proxy, which decides what publicOnly has to judge.
std::string env_proxy(const web_origin& to) {
  const char* proxy = nullptr;
  if (to.scheme == "https") {
    proxy = std::getenv("https_proxy");
    if (!proxy) proxy = std::getenv("HTTPS_PROXY");
  } else {
    // No HTTP_PROXY in upper case, as in libcurl: a CGI program receives that one from a request header.
    proxy = std::getenv("http_proxy");
  }
  if (!proxy) proxy = std::getenv("all_proxy");
  if (!proxy) proxy = std::getenv("ALL_PROXY");
  if (!proxy || !*proxy) return {};
  const char* exempt = std::getenv("no_proxy");
  if (!exempt) exempt = std::getenv("NO_PROXY");
  if (exempt && no_proxy_matches(exempt, to.host)) return {};
  return proxy;
}

// ---- one transfer ----

// The statuses a redirect is followed on, as in fetch.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string endpoint_text(std::string_view ip, unsigned port) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(ip) + (v6 ? "]:" : ":") + std::to_string(port);
}

std::string endpoint_text(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return endpoint_text(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    return endpoint_text(ip, ntohs(in6.sin6_port));
  }
  return {};
}

// One fetch from the moment the multi thread takes it until it is answered, across its
// redirects. Touched on the multi thread only.
struct transfer {
  transfer(fetch_params params, responder r, const http_options& o)
      : p(std::move(params)), reply(std::move(r)), options(&o) {}

  fetch_params p;
  responder reply;
  const http_options* options;

  std::string url;    // this hop's address
  web_origin origin;  // and its origin
  bool judge_sockets = false;  // publicOnly without a proxy: every address connected to is judged
  int redirects = 0;
  clock::time_point started;
  curl_ptr easy;
  slist_ptr header_list;

  // This hop's answer.
  long status = 0;
  std::string status_text;
  std::string location;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t body_bytes = 0;

  // The stall limit runs once the connection is up; before, the connect limit does.
  bool connected = false;
  clock::time_point last_byte;
  curl_off_t seen_down = 0, seen_up = 0;

  bool refused = false;         // a connect to an address that isn't public was refused
  const char* ended = nullptr;  // why the bridge ended the hop itself
  bool redirect_cut = false;    // ended at the first byte of a redirect's body
  bool cut_at_cap = false;      // a truncated body reached the cap

  bool exempt(const std::string& endpoint) const {
    const auto& list = options->public_only_exemptions;
    return std::find(list.begin(), list.end(), endpoint) != list.end();
  }
  // This hop's answer is a redirect to follow.
  bool following() const { return is_redirect(status) && !location.empty(); }
  void touch() { last_byte = clock::now(); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  try {
    auto& t = *static_cast<transfer*>(user);
    t.touch();
    if (t.following()) {
      // A redirect's body is nobody's answer: it is neither read nor counted, and the hop ends
      // here (libcurl reports a write error, which finished() knows to pass over).
      t.redirect_cut = true;
      return 0;
    }
    t.body_bytes += n;
    if (t.p.max_bytes > 0 && t.body_bytes > t.p.max_bytes) {
      if (t.p.truncate) {
        // The caller wants the start: the part of this chunk up to the cap, then the end.
        t.body.append(data, n - static_cast<size_t>(t.body_bytes - t.p.max_bytes));
        t.cut_at_cap = true;
      } else {
        t.ended = text_answer_too_large;
      }
      return 0;  // libcurl ends with CURLE_WRITE_ERROR
    }
    t.body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// Called once per header line of every response, redirects and 1xx included; a status line
// starts a new response, so only the last one's headers are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  try {
    auto& t = *static_cast<transfer*>(user);
    t.touch();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return n;
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      t.status_text.clear();
      t.location.clear();
      t.status = 0;
      // "HTTP/1.1 200 OK": the reason is whatever follows the code (HTTP/2 sends none).
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        t.status = std::atol(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) t.status_text = latin1_to_utf8(trim_ows(rest.substr(sp2 + 1)));
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      // Obsolete line folding: the line continues the previous value.
      t.headers.back().second += ' ';
      t.headers.back().second += latin1_to_utf8(trim_ows(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto name = trim_ows(line.substr(0, colon));
      auto value = trim_ows(line.substr(colon + 1));
      // The raw bytes: resolving the address percent-encodes what isn't ASCII.
      if (iequals(name, "Location") && t.location.empty()) t.location = std::string(value);
      t.headers.emplace_back(latin1_to_utf8(name), latin1_to_utf8(value));
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// Bytes on the wire either way, before decoding, keep a transfer from counting as stalled: a slow
// upload or a compressed body that decodes to nothing yet is still moving.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
  auto& t = *static_cast<transfer*>(user);
  if (down != t.seen_down || up != t.seen_up) {
    t.seen_down = down;
    t.seen_up = up;
    t.touch();
  }
  return 0;
}

// Every new connection of a judged transfer: an address that isn't public is never connected to.
// libcurl then tries the host's other addresses, if any.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) noexcept {
  try {
    auto& t = *static_cast<transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!is_public_address(&a->addr) && !t.exempt(endpoint_text(&a->addr))) {
      t.refused = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

// Before the request goes out on a new or reused connection. A reused one may have been opened by
// a request that wasn't limited to public addresses, so its address is judged again here.
int on_prereq(void* user, char* ip, char*, int port, int) noexcept {
  try {
    auto& t = *static_cast<transfer*>(user);
    t.connected = true;
    t.touch();
    if (t.judge_sockets) {
      const auto is_public = is_public_ip(ip ? ip : "");
      if (!is_public.value_or(false) && !t.exempt(endpoint_text(ip ? ip : "", static_cast<unsigned>(port)))) {
        t.refused = true;
        t.ended = text_not_public;
        return CURL_PREREQFUNC_ABORT;
      }
    }
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;
  }
}

// Dropped when a redirect changes the method to GET, with the body.
bool describes_body(std::string_view name) {
  for (const char* n : {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"})
    if (iequals(name, n)) return true;
  return false;
}

// The headers that may travel on to another origin: libcurl would send every one, API keys
// included, to whatever host a redirect names.
bool crosses_origins(std::string_view name) {
  for (const char* n : {"Accept", "Accept-Language", "Content-Type", "User-Agent"})
    if (iequals(name, n)) return true;
  return false;
}

// ---- the bridge ----

class http_bridge final : public bridge {
 public:
  http_bridge(const stop_signal& stop, http_options options)
      : stop_(stop), options_(std::move(options)), multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("The HTTP bridge couldn't start.");
    thread_ = std::thread([this] { run(); });
  }

  ~http_bridge() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }

  http_bridge(const http_bridge&) = delete;
  http_bridge& operator=(const http_bridge&) = delete;

  std::string_view name() const override { return "http"; }

  bool handle(std::string_view op, invocation& inv) override {
    if (op != "fetch" && op != "cancel") return false;
    try {
      if (op == "fetch")
        fetch(inv);
      else
        cancel(inv);
    } catch (...) {
      inv.reply.reject(text_failed);
    }
    return true;
  }

 private:
  // What the main thread hands the multi thread: a fetch to start, or a rid to cancel. Taken in
  // order, so a cancel reaches every fetch with its rid that came before it and none after.
  struct command {
    std::unique_ptr<transfer> start;
    std::int64_t cancel_rid = 0;
  };

  void fetch(invocation& inv) {
    auto params = parse_fetch(inv.args);
    if (!params) return inv.reply.reject(params.error().text);
    post(command{std::make_unique<transfer>(std::move(*params), inv.reply, options_), 0});
  }

  void cancel(invocation& inv) {
    auto rid = read_rid(inv.args, "cancel");
    if (!rid) return inv.reply.reject(rid.error().text);
    post(command{nullptr, *rid});
    inv.reply.resolve(nullptr);
  }

  void post(command c) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        inbox_.push_back(std::move(c));
        c.start = nullptr;
      }
    }
    if (c.start) return c.start->reply.reject(stopped_text);
    curl_multi_wakeup(multi_.get());
  }

  // ---- on the multi thread ----

  void run() noexcept {
    for (;;) {
      try {
        if (!turn()) break;
      } catch (...) {
        // Only memory running out gets here. A transfer lost on the way is rejected by its
        // responder; the others carry on.
      }
    }
    try {
      std::deque<command> rest;
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
        rest.swap(inbox_);
      }
      for (auto& c : rest)
        if (c.start) c.start->reply.reject(stopped_text);
      while (!live_.empty()) finish(*live_.back(), fail(stopped_text));
    } catch (...) {
      for (auto& t : live_) detach(*t);
      live_.clear();
    }
  }

  // One round: take the new commands, drive every transfer, wait for the next event. False once
  // the bridge goes or the application closes.
  bool turn() {
    std::deque<command> todo;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return false;
      todo.swap(inbox_);
    }
    if (stop_.requested()) return false;
    for (auto& c : todo) {
      if (c.start)
        begin(std::move(c.start));
      else
        cancel_live(c.cancel_rid);
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    bool moved = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message dies with its handle; read it first.
      const CURLcode rc = m->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      if (priv) finished(*reinterpret_cast<transfer*>(priv), rc);
      moved = true;
    }
    check_stalls();
    if (moved) return true;  // a redirect's next hop starts at once
    curl_waitfd stop_fd{stop_.fd(), CURL_WAIT_POLLIN, 0};
    const bool watch = stop_.fd() >= 0;
    curl_multi_poll(multi_.get(), watch ? &stop_fd : nullptr, watch ? 1 : 0, next_wait_ms(), nullptr);
    return true;
  }

  void begin(std::unique_ptr<transfer> owned) {
    transfer& t = *owned;
    live_.push_back(std::move(owned));
    try {
      if (t.p.body == fetch_params::body_kind::base64) {
        auto bytes = base64_decode(t.p.body_data);
        if (!bytes) return finish(t, fail(text_bad_base64));
        t.p.body_data = std::move(*bytes);
        t.p.body = fetch_params::body_kind::text;
      }
      t.started = clock::now();
      t.url = t.p.url;
      if (auto started = start_hop(t); !started) finish(t, started.error());
    } catch (...) {
      finish(t, fail(text_failed));
    }
  }

  result<void> start_hop(transfer& t) {
    auto origin = origin_of(t.url);
    if (!origin) return fail(text_bad_address);
    t.origin = std::move(*origin);
    const std::string proxy = env_proxy(t.origin);
    // Through a proxy the socket goes to the user's proxy, which resolves the name: judge the name.
    if (t.p.public_only && !proxy.empty() && !is_public_host(t.origin.host) &&
        !t.exempt(t.origin.host + ":" + t.origin.port))
      return fail(text_not_public);
    t.judge_sockets = t.p.public_only && proxy.empty();

    long left_ms = 0;
    if (t.p.timeout_ms > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t.started).count();
      left_ms = t.p.timeout_ms - static_cast<long>(spent);
      if (left_ms <= 0) return fail(transfer_error_text(CURLE_OPERATION_TIMEDOUT, true, nullptr));
    }

    t.status = 0;
    t.status_text.clear();
    t.location.clear();
    t.headers.clear();
    t.body.clear();
    t.body_bytes = 0;
    t.connected = false;
    t.seen_down = t.seen_up = 0;
    t.refused = false;
    t.ended = nullptr;
    t.redirect_cut = false;
    t.cut_at_cap = false;

    t.easy.reset(curl_easy_init());
    if (!t.easy) return fail(text_failed);
    CURL* h = t.easy.get();

    t.header_list.reset();
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
      if (!next) return false;
      (void)t.header_list.release();  // next now heads the same list
      t.header_list.reset(next);
      return true;
    };
    bool has_content_type = false, has_expect = false;
    for (const auto& hl : t.p.headers) {
      if (!add_header(hl.line)) return fail(text_failed);
      has_content_type = has_content_type || iequals(hl.name, "Content-Type");
      has_expect = has_expect || iequals(hl.name, "Expect");
    }
    const auto& m = t.p.method;
    // POST-like requests carry a body even when the page gave none, so the server sees a
    // length of 0 rather than no length at all.
    const bool posts_body = t.p.body != fetch_params::body_kind::none || m == "POST" || m == "PUT" || m == "PATCH";
    if (posts_body) {
      // libcurl would label the body as a form and ask for 100-continue on large ones; a
      // browser does neither.
      if (!has_content_type && !add_header("Content-Type:")) return fail(text_failed);
      if (!has_expect && !add_header("Expect:")) return fail(text_failed);
    }

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    void* self = &t;
    set(CURLOPT_PRIVATE, self);
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    set(CURLOPT_ACCEPT_ENCODING, "");  // every coding this libcurl decodes
    set(CURLOPT_USERAGENT, options_.user_agent.c_str());  // a User-Agent header from the page replaces it
    // With a CA folder set, libcurl reads the whole system store again for every new TLS
    // connection; with the bundle file alone it keeps the store it built in the multi handle.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CONNECTTIMEOUT_MS, t.p.connect_timeout_ms);
    set(CURLOPT_TIMEOUT_MS, left_ms);
    set(CURLOPT_HTTPHEADER, t.header_list.get());
    set(CURLOPT_PROXY, proxy.c_str());  // "" turns the environment's proxy off
    if (!proxy.empty()) set(CURLOPT_NOPROXY, "");  // and "" here the environment's exemptions
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, self);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, self);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, self);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_PREREQDATA, self);
    if (t.judge_sockets) {
      set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      set(CURLOPT_OPENSOCKETDATA, self);
    }

    if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (m == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (posts_body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.p.body_data.size()));
        set(CURLOPT_POSTFIELDS, t.p.body_data.c_str());
      }
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (rc != CURLE_OK) return fail(text_failed);
    if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) return fail(text_failed);
    return {};
  }

  void finished(transfer& t, CURLcode rc) {
    try {
      if (t.ended) return finish(t, fail(t.ended));
      if (t.redirect_cut && rc == CURLE_WRITE_ERROR) return follow(t, t.status);
      if (rc != CURLE_OK && !(t.cut_at_cap && rc == CURLE_WRITE_ERROR)) {
        if (rc == CURLE_COULDNT_CONNECT && t.refused) return finish(t, fail(text_not_public));
        // libcurl's timers may fire a fraction of a millisecond early, hence the slack. A connect
        // limit that fires within it is reported as the total one, which is still true.
        using std::chrono::milliseconds;
        const bool total_reached =
            t.p.timeout_ms > 0 && clock::now() - t.started + milliseconds(25) >= milliseconds(t.p.timeout_ms);
        return finish(t, fail(transfer_error_text(rc, total_reached, t.easy.get())));
      }
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (t.following()) return follow(t, status);

      char* final_url = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &final_url);
      json header_list = json::array();
      for (auto& [name, value] : t.headers) header_list.push_back(json::array({std::move(name), std::move(value)}));
      finish(t, json{{"status", status},
                     {"statusText", std::move(t.status_text)},
                     {"url", final_url ? std::string(final_url) : t.url},
                     {"headers", std::move(header_list)},
                     {"body", base64_encode(t.body)}});
    } catch (...) {
      finish(t, fail(text_failed));
    }
  }

  void follow(transfer& t, long status) {
    if (++t.redirects > max_redirects) return finish(t, fail(text_too_many_redirects));
    auto next = redirect_target(t.url, t.location);
    if (!next) return finish(t, next.error());
    auto to = origin_of(*next);
    if (!to) return finish(t, fail(text_bad_address));

    // As fetch does: 303 turns all but GET and HEAD into a GET, 301 and 302 only a POST; the
    // rest keep their method and body.
    auto& m = t.p.method;
    if ((status == 303 && m != "GET" && m != "HEAD") || ((status == 301 || status == 302) && m == "POST")) {
      m = "GET";
      t.p.body = fetch_params::body_kind::none;
      t.p.body_data.clear();
      std::erase_if(t.p.headers, [](const header_line& h) { return describes_body(h.name); });
    }
    if (!same_origin(t.origin, *to))
      std::erase_if(t.p.headers, [](const header_line& h) { return !crosses_origins(h.name); });

    detach(t);
    t.url = std::move(*next);
    if (auto started = start_hop(t); !started) finish(t, started.error());
  }

  void check_stalls() {
    const auto now = clock::now();
    for (std::size_t i = 0; i < live_.size();) {
      transfer& t = *live_[i];
      if (t.connected && now - t.last_byte >= options_.stall_limit)
        finish(t, fail(text_stalled));  // takes it out of live_
      else
        ++i;
    }
  }

  // Until the nearest stall limit; libcurl shortens the wait for its own timers.
  int next_wait_ms() const {
    auto wait = std::chrono::milliseconds(60'000);
    const auto now = clock::now();
    for (const auto& t : live_) {
      if (!t->connected) continue;
      auto due = std::chrono::ceil<std::chrono::milliseconds>(t->last_byte + options_.stall_limit - now);
      wait = std::clamp(due, std::chrono::milliseconds(1), wait);
    }
    return static_cast<int>(wait.count());
  }

  void cancel_live(std::int64_t rid) {
    for (std::size_t i = 0; i < live_.size();) {
      if (live_[i]->p.rid == rid)
        finish(*live_[i], fail(text_cancelled));
      else
        ++i;
    }
  }

  void detach(transfer& t) {
    if (t.easy) curl_multi_remove_handle(multi_.get(), t.easy.get());
    t.easy.reset();
    t.header_list.reset();
  }

  // Answers the fetch and lets go of it.
  void finish(transfer& t, result<json> answer) {
    detach(t);
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return p.get() == &t; });
    std::unique_ptr<transfer> owned;
    if (it != live_.end()) {
      owned = std::move(*it);
      live_.erase(it);
    }
    if (answer)
      t.reply.resolve(*answer);
    else
      t.reply.reject(answer.error().text);
  }

  const stop_signal& stop_;
  const http_options options_;
  multi_ptr multi_;
  std::mutex mutex_;
  std::deque<command> inbox_;  // guarded by mutex_
  bool closing_ = false;       // guarded by mutex_: the bridge is going away
  bool closed_ = false;        // guarded by mutex_: the thread has ended
  std::vector<std::unique_ptr<transfer>> live_;  // multi thread only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<bridge> make_http_bridge(task_pool& pool, http_options options) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<http_bridge>(pool.signal(), std::move(options));
}

}  // namespace fw
