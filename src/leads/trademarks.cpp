// uspto_trademarks_day: the download with libcurl, the portal's answers, and the archive read
// from memory with libzip.

#include "leads/trademarks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <zip.h>

#include "fw/handle.hpp"
#include "fw/stop.hpp"
#include "fw/transfer_error.hpp"
#include "lib/config.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::leads {
namespace {

using curl_ptr = std::unique_ptr<CURL, fw::c_free<curl_easy_cleanup>>;
using slist_ptr = std::unique_ptr<curl_slist, fw::c_free<curl_slist_free_all>>;
using url_ptr = std::unique_ptr<CURLU, fw::c_free<curl_url_cleanup>>;
using curl_text = std::unique_ptr<char, fw::c_free<curl_free>>;
using zip_ptr = std::unique_ptr<zip_t, fw::c_free<zip_discard>>;
using zip_file_ptr = std::unique_ptr<zip_file_t, fw::c_free<zip_fclose>>;

// The entry secrets::read looks up; an absent entry gives text_no_key rather than an error.
constexpr const char* key_entry = "uspto_api_key";
// Joined as api_base() + day_path + day + ".zip", so the day's six digits end the path directly.
constexpr const char* day_path = "/api/v1/datasets/products/files/TRTDXFAP/apc";
constexpr const char* user_agent = "VISTREL/1.0";
// One budget for the whole download, every redirect hop included: each request gets only what
// remains.
constexpr std::chrono::milliseconds request_limit{180'000};
// Checked against hops before a new one is added, so at most five redirects are followed; the
// sixth fails with text_too_many_redirects.
constexpr std::size_t max_redirects = 5;
// A day's file is tens of megabytes; anything near these is not one.
constexpr std::size_t body_limit = std::size_t{1} << 30;
// Caps the bytes decompressed from a single archive entry, counted in read_archive's pull as they
// come out.
constexpr std::uint64_t entry_limit = std::uint64_t{4} << 30;

constexpr const char* text_no_key = "Add your USPTO API key in Settings → Integrations first.";
constexpr const char* text_bad_key =
    "The USPTO API key holds line breaks or other control characters. Enter it again in Settings → Integrations.";
constexpr const char* text_rejected =
    "The USPTO rejected the API key. Check it in Settings → Integrations, and that your USPTO profile is complete.";
constexpr const char* text_rate_limited = "The USPTO is rate-limiting requests. Try again in a few minutes.";
constexpr const char* text_bad_day = "The day must be six digits (YYMMDD).";
constexpr const char* text_bad_since = "The start date must be eight digits (YYYYMMDD).";
constexpr const char* text_bad_state = "The state must be a two-letter code, like NY.";
constexpr const char* text_too_large = "The USPTO file is larger than 1 GiB, too large to be a day's filings.";
constexpr const char* text_entry_too_large = "Couldn't read the USPTO file: an XML file in it is larger than 4 GiB.";
constexpr const char* text_bad_zip = "Bad zip from USPTO: ";

std::mutex base_mutex;
std::string base_override;  // set by tests only

std::string api_base() {
  std::lock_guard lock(base_mutex);
  // An empty override means the configured base; the string is returned by value, so no caller
  // holds the lock.
  return base_override.empty() ? config::uspto_api_base : base_override;
}

// Exactly n ASCII digits: "12345" fails for n = 6, as does any sign or space.
bool all_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Either case passes; keep compares states case-insensitively and upper-cases the stored one.
bool is_state_code(std::string_view s) {
  return s.size() == 2 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ascii_lower);
  return s;
}

// ---- the download ----

// Scheme, host and port: where the key may go.
struct origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const origin&) const = default;
};

// Lower-cased scheme, host and port, or nothing when any part can't be had. CURLU_DEFAULT_PORT
// fills in the scheme's default, so an explicit default port and an omitted one compare equal.
std::optional<origin> origin_of(const std::string& url) {
  const url_ptr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(u.get(), what, &raw, flags) != CURLUE_OK) return std::nullopt;
    const curl_text text(raw);
    return lowered(text.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// easy lets the callback ask for the status and declared length; started makes the reserve happen
// once; too_large lets download tell the size limit from other write errors.
struct body_sink {
  CURL* easy;
  std::string bytes;
  bool started = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  try {
    auto& b = *static_cast<body_sink*>(user);
    long status = 0;
    curl_easy_getinfo(b.easy, CURLINFO_RESPONSE_CODE, &status);
    // Returning n keeps the transfer going so the status still reaches download; the body of such
    // an answer is left empty.
    if (status >= 400) return n;  // a failure's body says nothing we use
    if (!b.started) {
      b.started = true;
      curl_off_t length = -1;
      // The declared length only sizes the first reserve; the limit below counts the bytes that
      // really arrive.
      if (curl_easy_getinfo(b.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<std::uint64_t>(length) <= body_limit)
        b.bytes.reserve(static_cast<std::size_t>(length));
    }
    if (b.bytes.size() + n > body_limit) {
      b.too_large = true;
      return 0;  // libcurl ends with CURLE_WRITE_ERROR
    }
    b.bytes.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// The status and redirect target come from curl_easy_getinfo, so the header bytes themselves are
// not kept.
size_t discard(char*, size_t size, size_t count, void*) noexcept { return size * count; }

// Called on the transfer's own thread, at least once a second even while the server is silent.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // Nonzero aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which download reports as stopped.
  return fw::stop_requested() ? 1 : 0;
}

struct answer {
  long status = 0;
  std::string body;
};

}  // namespace

// True only when the last hop has the first hop's origin and no step went from https to http; an
// empty list or an unparsable hop gives false. For https a, then http b, then https a, the final
// origin matches but the downgrade still refuses the key.
bool key_allowed(const std::vector<std::string>& hops) {
  if (hops.empty()) return false;
  const auto home = origin_of(hops.front());
  const auto here = origin_of(hops.back());
  if (!home || !here || !(*here == *home)) return false;
  for (std::size_t i = 1; i < hops.size(); ++i) {
    const auto from = origin_of(hops[i - 1]), to = origin_of(hops[i]);
    if (!from || !to || (from->scheme == "https" && to->scheme == "http")) return false;
  }
  return true;
}

namespace {

// GET with the key, following redirects here rather than in libcurl, which would pass the key
// on to wherever it is sent.
fw::result<answer> download(const std::string& url, const std::string& key) {
  static std::once_flag curl_ready;
  // libcurl's global setup runs once per process, before the first handle.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const curl_ptr easy(curl_easy_init());
  if (!easy) return fw::fail(fw::text_request_failed);
  CURL* h = easy.get();
  const std::string key_line = "x-api-key: " + key;
  const auto started = std::chrono::steady_clock::now();

  // Every URL visited, the requested one first; key_allowed reconsiders the whole chain before
  // each request.
  std::vector<std::string> hops{url};
  for (;;) {
    if (fw::stop_requested()) return fw::fail(fw::stopped_text);
    const std::string& at = hops.back();
    if (!origin_of(at)) return fw::fail(fw::transfer_error_text(CURLE_URL_MALFORMAT, false, h));
    slist_ptr headers;
    // When the chain fails key_allowed, the request goes out with no header list at all.
    if (key_allowed(hops)) {
      headers.reset(curl_slist_append(nullptr, key_line.c_str()));
      if (!headers) return fw::fail(fw::text_request_failed);
    }
    // The budget left: with 175,000 ms already spent, this hop gets a 5,000 ms timeout, and
    // nothing left fails at once as a timeout.
    const auto left = request_limit -
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) return fw::fail(fw::transfer_error_text(CURLE_OPERATION_TIMEDOUT, true, h));

    body_sink sink{h, {}, false, false};
    // Clears every option of the previous hop, including its header list, which was freed when
    // that iteration ended.
    curl_easy_reset(h);
    CURLcode rc = CURLE_OK;
    // Stops at the first option libcurl refuses, keeping its code for the check after the list.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_URL, at.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, user_agent);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    set(CURLOPT_HEADERFUNCTION, &discard);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_NOPROGRESS, 0L);
    if (rc != CURLE_OK) return fw::fail(fw::text_request_failed);

    rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fw::fail(fw::stopped_text);
    // Checked before rc, because the size limit surfaces as a plain write error.
    if (sink.too_large) return fw::fail(text_too_large);
    if (rc != CURLE_OK) {
      // libcurl's timers may fire a fraction of a millisecond early, hence the slack.
      const bool total_reached =
          std::chrono::steady_clock::now() - started + std::chrono::milliseconds(25) >= request_limit;
      return fw::fail(fw::transfer_error_text(rc, total_reached, h));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    // Only these codes with a target count as redirects; any other answer, 3xx or not, is returned
    // as it is.
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (hops.size() > max_redirects) return fw::fail(fw::text_too_many_redirects);
      const auto there = origin_of(next);
      // A target outside http and https is refused before it is requested.
      if (!there || (there->scheme != "http" && there->scheme != "https")) return fw::fail(fw::text_only_web);
      hops.emplace_back(next);
      continue;
    }
    // An error status comes back with an empty body, since on_body kept none of it.
    return answer{status, std::move(sink.bytes)};
  }
}

// ---- the archive ----

fw::result<std::vector<Trademark>> read_archive(const std::string& body, std::string_view state,
                                                std::string_view since) {
  zip_error_t error;
  zip_error_init(&error);
  auto failed = [&](const char* prefix) {
    std::string text = prefix + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return fw::fail(std::move(text));
  };
  // Flag 0: libzip won't free body, which the caller keeps alive until read_archive returns.
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (!source) return failed(text_bad_zip);
  const zip_ptr archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // On success the archive owns the source; only a failed open leaves it to be freed here.
    zip_source_free(source);
    return failed(text_bad_zip);
  }
  zip_error_fini(&error);

  std::vector<Trademark> kept;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Opened before its name is checked, so an entry that won't open fails the whole archive even
    // when it isn't XML.
    const zip_file_ptr file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return fw::fail(zip_strerror(archive.get()));
    const char* name = zip_get_name(archive.get(), index, 0);
    // Lower-cased first, so "DAY.XML" is read too; every other entry is skipped.
    if (!name || !lowered(name).ends_with(".xml")) continue;
    // The bytes actually produced are counted: an entry's declared size may be anything.
    std::uint64_t produced = 0;
    const byte_pull pull = [&](char* buf, std::size_t size) -> fw::result<std::size_t> {
      // A day's file is tens of megabytes: the reader stops between its pieces.
      if (fw::stop_requested()) return fw::fail(fw::stopped_text);
      const zip_int64_t got = zip_fread(file.get(), buf, size);
      if (got < 0) return fw::fail(text_bad_zip + std::string(zip_file_strerror(file.get())));
      produced += static_cast<std::uint64_t>(got);
      if (produced > entry_limit) return fw::fail(text_entry_too_large);
      return static_cast<std::size_t>(got);
    };
    // Each XML entry is parsed on its own with the same state and start date; its records join
    // kept in archive order.
    auto records = read_trademarks(pull, state, since);
    if (!records) return records.error();
    kept.insert(kept.end(), std::make_move_iterator(records->begin()), std::make_move_iterator(records->end()));
  }
  return kept;
}

// Surrounding blanks are what a paste brings along; anything else would break the header line.
fw::result<std::string> usable_key(const std::string& stored) {
  // Only ASCII blanks are trimmed: "abc\r\n" becomes "abc", while "a\nb" keeps its inner break and
  // fails as text_bad_key.
  std::string_view k = stored;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!k.empty() && blank(k.front())) k.remove_prefix(1);
  while (!k.empty() && blank(k.back())) k.remove_suffix(1);
  if (k.empty()) return fw::fail(text_no_key);
  if (std::any_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return fw::fail(text_bad_key);
  return std::string(k);
}

}  // namespace

// Inputs, then the key, then the download, then the archive: a bad argument or a missing key never
// sends a request.
fw::result<std::optional<std::vector<Trademark>>> uspto_trademarks_day(const std::string& day, const std::string& state,
                                                                       const std::string& since) {
  // Checked before anything else: only these characters may reach the address.
  if (!all_digits(day, 6)) return fw::fail(text_bad_day);
  if (!is_state_code(state)) return fw::fail(text_bad_state);
  if (!all_digits(since, 8)) return fw::fail(text_bad_since);

  const auto stored = secrets::read(key_entry);
  if (!stored) return stored.error();
  // A secret store that answers but has no entry means the key was never added.
  if (!*stored) return fw::fail(text_no_key);
  const auto key = usable_key(**stored);
  if (!key) return key.error();

  const auto got = download(api_base() + day_path + day + ".zip", *key);
  if (!got) return got.error();
  if (got->status == 401 || got->status == 403) return fw::fail(text_rejected);
  // No file for that day is success with no value, unlike the failures around it.
  if (got->status == 404) return std::optional<std::vector<Trademark>>();
  if (got->status == 429) return fw::fail(text_rate_limited);
  if (got->status >= 400) return fw::fail("USPTO download failed (" + std::to_string(got->status) + ").");

  auto kept = read_archive(got->body, state, since);
  if (!kept) return kept.error();
  return std::optional<std::vector<Trademark>>(std::move(*kept));
}

// An empty base restores the configured one, as api_base falls back whenever the override is
// empty.
void set_uspto_api_base(std::string base) {
  std::lock_guard lock(base_mutex);
  base_override = std::move(base);
}

}  // namespace vistrel::leads
