#include "fw/http_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/result.hpp"
#include "fw/transfer_error.hpp"

namespace fw {
namespace {

using json = nlohmann::json;

using curl_ptr = std::unique_ptr<CURL, c_free<curl_easy_cleanup>>;
using slist_ptr = std::unique_ptr<curl_slist, c_free<curl_slist_free_all>>;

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

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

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

struct fetch_params {
  std::int64_t rid = 0;
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value", ready for libcurl
  bool has_content_type = false;
  bool has_expect = false;
  enum class body_kind { none, text, base64 } body = body_kind::none;
  std::string body_data;
  long connect_timeout_ms = default_connect_timeout_ms;
  long timeout_ms = 0;  // 0: no limit
  std::string user_agent;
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
      p.header_lines.push_back(value.empty() ? name + ";" : name + ": " + std::string(value));
      if (iequals(name, "Content-Type")) p.has_content_type = true;
      if (iequals(name, "Expect")) p.has_expect = true;
    }
  }
  return p;
}

// ---- cancel registry ----

// rid → cancel flags of the fetches in flight. The page picks rids, so two fetches may share
// one; a cancel then stops both.
class transfers {
 public:
  std::shared_ptr<std::atomic<bool>> enter(std::int64_t rid) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    live_.emplace(rid, flag);
    return flag;
  }

  void leave(std::int64_t rid, const std::atomic<bool>* flag) noexcept {
    std::lock_guard lock(mutex_);
    auto [first, last] = live_.equal_range(rid);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == flag) {
        live_.erase(it);
        return;
      }
    }
  }

  void cancel(std::int64_t rid) {
    std::lock_guard lock(mutex_);
    auto [first, last] = live_.equal_range(rid);
    for (auto it = first; it != last; ++it) it->second->store(true);
  }

 private:
  std::mutex mutex_;
  std::unordered_multimap<std::int64_t, std::shared_ptr<std::atomic<bool>>> live_;
};

// ---- one transfer ----

struct transfer_state {
  const std::atomic<bool>* cancelled;
  std::stop_token stop;
  std::string body;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<transfer_state*>(user)->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends with CURLE_WRITE_ERROR
  }
}

// Called once per header line of every response, redirects and 1xx included; a status line
// starts a new response, so only the last one's headers are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  try {
    auto& t = *static_cast<transfer_state*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return n;
    if (line.starts_with("HTTP/")) {
      t.headers.clear();
      t.status_text.clear();
      // "HTTP/1.1 200 OK": the reason is whatever follows the code (HTTP/2 sends none).
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos) t.status_text = latin1_to_utf8(trim_ows(rest.substr(sp2 + 1)));
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      // Obsolete line folding: the line continues the previous value.
      t.headers.back().second += ' ';
      t.headers.back().second += latin1_to_utf8(trim_ows(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.emplace_back(latin1_to_utf8(trim_ows(line.substr(0, colon))),
                             latin1_to_utf8(trim_ows(line.substr(colon + 1))));
    }
    return n;
  } catch (...) {
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& t = *static_cast<transfer_state*>(user);
  return t.cancelled->load() || t.stop.stop_requested() ? 1 : 0;
}

result<json> perform(fetch_params& p, const std::atomic<bool>& cancelled, std::stop_token stop) {
  // Decoded here rather than on the main thread: bodies can be large.
  if (p.body == fetch_params::body_kind::base64) {
    auto bytes = base64_decode(p.body_data);
    if (!bytes) return fail(text_bad_base64);
    p.body_data = std::move(*bytes);
  }

  curl_ptr easy(curl_easy_init());
  if (!easy) return fail(text_failed);
  CURL* h = easy.get();

  slist_ptr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();  // next now heads the same list
    headers.reset(next);
    return true;
  };
  for (const auto& line : p.header_lines)
    if (!add_header(line)) return fail(text_failed);

  // POST-like requests carry a body even when the page gave none, so the server sees a
  // length of 0 rather than no length at all.
  const bool posts_body =
      p.body != fetch_params::body_kind::none || p.method == "POST" || p.method == "PUT" || p.method == "PATCH";
  if (posts_body) {
    // libcurl would label the body as a form and ask for 100-continue on large ones; a
    // browser does neither.
    if (!p.has_content_type && !add_header("Content-Type:")) return fail(text_failed);
    if (!p.has_expect && !add_header("Expect:")) return fail(text_failed);
  }

  transfer_state t{&cancelled, stop, {}, {}, {}};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, p.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  set(CURLOPT_ACCEPT_ENCODING, "");    // every coding this libcurl decodes
  set(CURLOPT_USERAGENT, p.user_agent.c_str());  // a User-Agent header from the page replaces it
  set(CURLOPT_CONNECTTIMEOUT_MS, p.connect_timeout_ms);
  set(CURLOPT_TIMEOUT_MS, p.timeout_ms);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);

  if (p.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (p.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (posts_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body_data.size()));
      set(CURLOPT_POSTFIELDS, p.body_data.c_str());
    }
    if (p.method != "POST") {
      set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
      // libcurl 7.88 keeps a custom method across every redirect; keep its body with it, or
      // a 301/302 would send a PUT without the body.
      if (posts_body) set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
    // A plain POST follows libcurl: 301/302/303 turn it into a GET without the body.
  }
  if (rc != CURLE_OK) return fail(text_failed);

  // A cancel that came while the job waited in the queue.
  if (cancelled.load() || stop.stop_requested()) return fail(text_cancelled);

  const auto started = std::chrono::steady_clock::now();
  rc = curl_easy_perform(h);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (rc != CURLE_OK) {
    // libcurl's timers may fire a fraction of a millisecond early, hence the slack. A connect
    // limit that fires within it is reported as the total one, which is still true.
    using std::chrono::milliseconds;
    bool total_reached = p.timeout_ms > 0 && elapsed + milliseconds(25) >= milliseconds(p.timeout_ms);
    return fail(transfer_error_text(rc, total_reached, h));
  }

  long status = 0;
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);

  json header_list = json::array();
  for (auto& [name, value] : t.headers) header_list.push_back(json::array({std::move(name), std::move(value)}));
  return json{{"status", status},
              {"statusText", std::move(t.status_text)},
              {"url", final_url ? std::string(final_url) : p.url},
              {"headers", std::move(header_list)},
              {"body", base64_encode(t.body)}};
}

// One fetch from the moment the page asks until it is answered. Its rid stays registered
// for cancel while the job exists, queued or running.
class fetch_job {
 public:
  fetch_job(fetch_params p, responder reply, std::shared_ptr<transfers> live)
      : params_(std::move(p)),
        reply_(std::move(reply)),
        live_(std::move(live)),
        cancelled_(live_->enter(params_.rid)) {}
  ~fetch_job() { live_->leave(params_.rid, cancelled_.get()); }
  fetch_job(const fetch_job&) = delete;
  fetch_job& operator=(const fetch_job&) = delete;

  void run(std::stop_token stop) noexcept {
    try {
      auto out = perform(params_, *cancelled_, stop);
      if (out)
        reply_.resolve(*out);
      else
        reply_.reject(out.error().text);
    } catch (...) {
      reply_.reject(text_failed);
    }
  }

 private:
  fetch_params params_;
  responder reply_;
  std::shared_ptr<transfers> live_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class http_bridge final : public bridge {
 public:
  http_bridge(task_pool& pool, std::string user_agent)
      : pool_(pool), user_agent_(std::move(user_agent)), live_(std::make_shared<transfers>()) {}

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
  void fetch(invocation& inv) {
    auto params = parse_fetch(inv.args);
    if (!params) return inv.reply.reject(params.error().text);
    params->user_agent = user_agent_;
    // Registered now, on the main thread, so a cancel that follows at once finds it even if
    // the job hasn't left the queue.
    auto job = std::make_shared<fetch_job>(std::move(*params), inv.reply, live_);
    pool_.submit([job](std::stop_token stop) { job->run(stop); });
  }

  void cancel(invocation& inv) {
    auto rid = read_rid(inv.args, "cancel");
    if (!rid) return inv.reply.reject(rid.error().text);
    live_->cancel(*rid);
    inv.reply.resolve(nullptr);
  }

  task_pool& pool_;
  std::string user_agent_;
  std::shared_ptr<transfers> live_;  // shared with the jobs, which may outlive the bridge
};

}  // namespace

std::unique_ptr<bridge> make_http_bridge(task_pool& pool, std::string user_agent) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<http_bridge>(pool, std::move(user_agent));
}

}  // namespace fw
