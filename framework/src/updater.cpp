/*
 * Checks a JSON manifest for a newer signed build of this application and installs it in place of
 * the target executable. check() fetches the manifest and picks the entry for the configured
 * platform. It verifies that entry's minisign-style signature (key id, global signature and
 * trusted comment) and then stores the offer as the pending update under mutex_. install() takes a
 * shared copy of that pending update and streams the download into a temporary file beside the
 * target, hashing it with BLAKE2b-512 as it goes. It verifies the digest against the stored
 * signature, then copies the old file's mode, syncs and renames over the target. Only one install
 * runs at a time, and install has nothing to do until a check has succeeded with an offer.
 */
#include "fw/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "fw/transfer_error.hpp"
#include "fw/web_address.hpp"

namespace fw {
namespace {

using json = nlohmann::json;

constexpr const char* text_not_configured = "Updates aren't set up in this build.";
constexpr const char* text_bad_key = "The update key built into this application isn't valid.";
constexpr const char* text_bad_manifest = "The update information isn't valid.";
constexpr const char* text_bad_signature_form = "The update's signature isn't valid.";
constexpr const char* text_legacy_signature = "The update is signed in an old form that isn't accepted.";
constexpr const char* text_other_key = "The update is signed with another key.";
constexpr const char* text_signature_check_failed = "The update's signature doesn't match.";
constexpr const char* text_other_version = "The update's signature is for another version.";
constexpr const char* text_insecure_download = "The update's download address isn't secure.";
constexpr const char* text_too_large = "The update is larger than allowed.";
constexpr const char* text_cut_off = "The download ended early, so nothing was changed.";
constexpr const char* text_busy = "An update is already being installed.";
constexpr const char* text_no_self = "The application's own file couldn't be found.";

// A manifest is small; anything bigger isn't one.
constexpr std::size_t max_manifest_bytes = 1 << 20;
// Both are in milliseconds. The manifest limit covers its whole fetch, while the download gets no
// total limit here and ends on a connect timeout, a stall or a stop.
constexpr long connect_timeout_ms = 20'000;
constexpr long manifest_timeout_ms = 60'000;
// A download with no byte for this long ends.
constexpr long stall_seconds = 60;
// Progress events are sent per this many bytes at most, not per network read.
constexpr std::uint64_t progress_step = 256 * 1024;

using key_id = std::array<unsigned char, 8>;
using signature_bytes = std::array<unsigned char, 64>;

// Decoded key line: bytes 2 to 9 are the key id that a signature must carry, and bytes 10 to 41
// are the raw Ed25519 key.
struct public_key {
  key_id id{};
  std::array<unsigned char, 32> key{};
};

// A .minisig file: the signature of the file's BLAKE2b-512, its trusted comment and the
// signature over both.
struct minisig {
  key_id id{};
  signature_bytes signature{};
  std::string trusted_comment;
  // Ed25519 signature over the signature bytes followed by trusted_comment, checked by
  // check_signature.
  signature_bytes global{};
};

// Splits on LF and strips one trailing CR per line, so CRLF text gives the same lines. A final
// newline adds no empty last line, but blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key's base64 line, alone or with its "untrusted comment:" line above it.
result<public_key> parse_public_key(std::string_view text) {
  std::string_view line;
  for (auto l : lines_of(text))
    if (l = trim(l); !l.empty() && !l.starts_with("untrusted comment:")) line = l;
  const auto bytes = base64_decode(line);
  // 42 bytes: the 2-byte tag "Ed", the 8-byte key id and the 32-byte key, at the offsets the
  // copies below read.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) return fail(text_bad_key);
  public_key k;
  std::memcpy(k.id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

result<minisig> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
    return fail(text_bad_signature_form);
  const auto sig = base64_decode(trim(lines[1]));
  const auto global = base64_decode(trim(lines[3]));
  // The signature decodes to 74 bytes (2-byte tag, 8-byte key id, 64-byte signature). The global
  // signature is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail(text_bad_signature_form);
  // "Ed" signs the whole file as one message, which a verifier must hold in memory; only the
  // prehashed form is taken.
  if (sig->compare(0, 2, "Ed") == 0) return fail(text_legacy_signature);
  // "ED" marks a signature over the file's BLAKE2b-512 digest, which install computes while
  // streaming.
  if (sig->compare(0, 2, "ED") != 0) return fail(text_bad_signature_form);
  minisig m;
  std::memcpy(m.id.data(), sig->data() + 2, 8);
  std::memcpy(m.signature.data(), sig->data() + 10, 64);
  // The prefix, including its space, is dropped, so the comment compared later starts right after
  // it.
  m.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::memcpy(m.global.data(), global->data(), 64);
  return m;
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, c_free<EVP_PKEY_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_free<EVP_MD_CTX_free>>;
using curl_ptr = std::unique_ptr<CURL, c_free<curl_easy_cleanup>>;

// Ed25519 takes no separate digest, hence the null digest in the init and the one-shot
// EVP_DigestVerify. A key or context that can't be built counts as a mismatch.
bool ed25519_verify(const public_key& k, std::string_view message, const signature_bytes& sig) {
  pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.key.data(), k.key.size()));
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Checks everything but the file itself: the key, the form and the global signature.
result<void> check_signature(const public_key& k, const minisig& m, std::string_view expected_comment) {
  // The key id is checked first, so a signature by another key gets its own message before any
  // cryptography.
  if (m.id != k.id) return fail(text_other_key);
  // The global signature covers the 64 signature bytes followed directly by the comment text, with
  // no separator.
  std::string signed_part(reinterpret_cast<const char*>(m.signature.data()), m.signature.size());
  signed_part += m.trusted_comment;
  if (!ed25519_verify(k, signed_part, m.global)) return fail(text_signature_check_failed);
  // This runs after the global signature, so the comment compared is known to be signed. Requiring
  // it to equal "product version platform" stops a genuinely signed build from being offered under
  // another version or platform.
  if (m.trusted_comment != expected_comment) return fail(text_other_version);
  return {};
}

// libcurl's transfer-info callback. A non-zero return aborts the transfer, so a stop request ends
// a manifest fetch or a download.
int stop_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stop_requested() ? 1 : 0; }

// The settings both transfers share. Redirects never step down to plain http from https.
curl_ptr new_transfer(const std::string& url, const updater_options& o) {
  // A null handle is returned as is, and callers map it to a request failure.
  curl_ptr h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are spoken at all. The redirect list drops http when the first address is
  // https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, since transfers run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  // Fewer than 1 byte per second for stall_seconds ends the transfer with a timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &stop_check);
  // Without this the transfer-info callback, and with it stop_check, is never called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return h;
}

std::string server_error_text(long status) {
  return "The update server answered with an error (" + std::to_string(status) + ").";
}

failure failed_transfer(CURLcode rc, CURL* h) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    long connect_ok = 0;
    // CONNECT_TIME_T is in microseconds and stays 0 until a connection is made, so a timeout with
    // a non-zero value came after connecting and is reported as a stall.
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_ok);
    if (connect_ok > 0) return fail_unless_stopped(text_stalled);
  }
  return fail_unless_stopped(transfer_error_text(rc, true, h));
}

// Appends each network chunk to the body string passed as WRITEDATA.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Returning 0 makes libcurl stop with a write error. Example: 1,048,000 bytes held plus a
  // 1,000-byte chunk passes 1,048,576, so the chunk is refused.
  if (body->size() + n > max_manifest_bytes) return 0;
  body->append(data, n);
  return n;
}

result<std::string> fetch_manifest(const updater_options& o) {
  auto h = new_transfer(o.manifest_url, o);
  if (!h) return fail(text_request_failed);
  std::string body;
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, manifest_timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h.get());
  // collect's refusal of an oversize body surfaces as a write error and is reported as a bad
  // manifest.
  if (rc == CURLE_WRITE_ERROR) return fail(text_bad_manifest);
  if (rc != CURLE_OK) return failed_transfer(rc, h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR isn't set for the manifest, so error pages arrive as bodies; only status 200
  // counts.
  if (status != 200) return fail(server_error_text(status));
  return body;
}

// The download's file beside the target: created here, removed unless kept.
class temp_file {
 public:
  temp_file() = default;
  ~temp_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  // errno on failure.
  int create(const std::filesystem::path& beside) {
    // mkostemp: a fresh name, created with O_EXCL and mode 0600.
    std::string p = (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
    // mkostemp writes the chosen name over the XXXXXX in p, so p then names the created file. For
    // target /opt/app/tool that is /opt/app/.tool.update- followed by six characters. Keeping it
    // in the target's folder lets the rename replace the target in one step. On failure path_
    // stays empty and the destructor removes nothing.
    fd_ = ::mkostemp(p.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    path_ = std::move(p);
    return 0;
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // errno on failure.
  int close() {
    // fd_ is cleared even on failure, so the destructor never closes it a second time.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // Called once the rename has moved path_ onto the target; clearing it stops the destructor from
  // unlinking the installed file.
  void keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Per-download state handed to write_chunk through WRITEDATA. It borrows the fd, hash context,
// handle and events from install, all of which outlive the transfer.
struct download {
  int fd = -1;
  EVP_MD_CTX* hash = nullptr;
  CURL* handle = nullptr;
  const install_events* events = nullptr;
  // cap comes from max_bytes. received counts bytes written and hashed, and unreported counts
  // those not yet passed to progress.
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;
  bool started = false;
  std::string failure;  // set when the write callback refuses

  // Sends started once: from the first chunk, or after the transfer when no chunk arrived. An
  // unknown length (-1) or a zero length is passed on as 0.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (events->started) events->started(length > 0 ? static_cast<std::uint64_t>(length) : 0);
  }
  void report() {
    if (unreported > 0 && events->progress) events->progress(unreported);
    unreported = 0;
  }
};

// Per chunk, in order: announce the start, refuse if the total would pass cap, write all n bytes,
// hash them, count them. A 0 return stops libcurl, and failure says why. Example: with cap 10 MiB
// and 100 bytes left, a 512 KiB chunk is refused before any of it is written.
size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<download*>(user);
  const size_t n = size * count;
  d->start();
  if (d->received + n > d->cap) {
    d->failure = text_too_large;
    return 0;
  }
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(d->fd, data + done, n - done);
    // Interrupted writes are retried, and short writes loop until the whole chunk is on file.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      d->failure = "The update couldn't be saved: " + errno_text(w < 0 ? errno : ENOSPC) + ".";
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // The chunk is hashed only after it is on file, so the digest covers exactly the bytes written.
  if (EVP_DigestUpdate(d->hash, data, n) != 1) {
    d->failure = text_request_failed;
    return 0;
  }
  d->received += n;
  d->unreported += n;
  // Small chunks add up until 256 KiB; a chunk at least that large is reported on its own.
  if (d->unreported >= progress_step) d->report();
  return n;
}

// Used when the target's folder can't be written, i.e. when creating the temporary file or
// renaming it is denied.
std::string all_users_text(const updater_options& o) {
  return o.product_name + " was installed for all users; update it with your package manager.";
}

bool permission_denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

// The offer shown to callers, plus what install needs: the resolved download address and the
// parsed signature its digest is checked against. It is shared as const, so install keeps its copy
// while a later check replaces pending_.
struct updater::pending_update {
  update_offer offer;
  std::string url;
  minisig signature;
};

// Chosen at compile time from the architecture macros.
std::string host_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Example: "App", "1.2.3" and "linux-x86_64" give "App 1.2.3 linux-x86_64", which must equal the
// signature's trusted comment.
std::string trusted_comment_for(std::string_view product, std::string_view version, std::string_view platform) {
  std::string s(product);
  s += ' ';
  s += version;
  s += ' ';
  s += platform;
  return s;
}

// Compares dotted numeric versions part by part. An empty string or any invalid part gives nullopt
// instead of an order.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    if (v.empty()) return std::nullopt;
    for (;;) {
      const auto dot = v.find('.');
      const auto part = v.substr(0, dot);
      std::uint64_t n = 0;
      // Each part must be 1 to 9 digits and nothing else. Empty parts such as "1..2", signs and
      // suffixes such as "1.2-rc" make the whole version invalid.
      if (part.empty() || part.size() > 9) return std::nullopt;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
      out.push_back(n);
      if (dot == std::string_view::npos) return out;
      v.remove_prefix(dot + 1);
    }
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  // Missing parts count as 0, so "1.2" equals "1.2.0", and parts compare as numbers, so "1.10" is
  // greater than "1.9".
  pa->resize(n, 0);
  pb->resize(n, 0);
  return *pa <=> *pb;
}

updater::updater(updater_options options) : options_(std::move(options)) {}
updater::~updater() = default;

// A copy of the offer is taken under the lock, since check may replace pending_ at the same time.
std::optional<update_offer> updater::pending() const {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  return pending_->offer;
}

result<std::optional<update_offer>> updater::check() {
  if (!configured()) return fail(text_not_configured);
  // The built-in key is parsed on every call, so a bad key fails before any network use.
  auto key = parse_public_key(options_.public_key);
  if (!key) return key.error();
  auto text = fetch_manifest(options_);
  if (!text) return text.error();

  // Parses without exceptions: invalid JSON yields a discarded value.
  const json m = json::parse(*text, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains("version") || !m["version"].is_string()) return fail(text_bad_manifest);
  const std::string version = m["version"].get<std::string>();
  // The version must be comparable even when no newer build is offered, so a malformed version
  // fails the whole check.
  const auto order = compare_versions(version, options_.current_version);
  if (!order) return fail(text_bad_manifest);
  std::string notes;
  // notes may be absent or null; any other non-string is rejected.
  if (m.contains("notes") && !m["notes"].is_null()) {
    if (!m["notes"].is_string()) return fail(text_bad_manifest);
    notes = m["notes"].get<std::string>();
  }
  // platforms is required even when the version isn't newer.
  if (!m.contains("platforms") || !m["platforms"].is_object()) return fail(text_bad_manifest);
  const auto& platforms = m["platforms"];

  std::shared_ptr<const pending_update> found;
  // An entry is read only for a strictly newer version. A missing platform or an equal or older
  // version means no offer, which still clears pending_ below.
  if (platforms.contains(options_.platform) && *order == std::strong_ordering::greater) {
    const auto& entry = platforms[options_.platform];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
      return fail(text_bad_manifest);
    // Relative addresses are read against the manifest's own.
    auto url = redirect_target(options_.manifest_url, entry["url"].get<std::string>());
    if (!url) return fail(text_bad_manifest);
    // If the manifest's own origin can't be read, only https downloads pass the check below.
    const auto to = origin_of(*url);
    const auto manifest_origin = origin_of(options_.manifest_url);
    if (!to) return fail(text_bad_manifest);
    // Plain http only from the manifest's own server: the signature guards the bytes, but an
    // outside address that could be read or changed on the way gets no further than this.
    if (to->scheme != "https" && !(manifest_origin && same_origin(*to, *manifest_origin)))
      return fail(text_insecure_download);
    auto sig = parse_signature(entry["signature"].get<std::string>());
    if (!sig) return sig.error();
    // The file's own signature can only be checked in install, after the download; here the key,
    // form and comment are checked.
    if (auto ok = check_signature(*key, *sig, trusted_comment_for(options_.product_name, version, options_.platform)); !ok)
      return ok.error();
    found = std::make_shared<const pending_update>(pending_update{{version, notes}, std::move(*url), std::move(*sig)});
  }
  // Every successful check replaces pending_, so an earlier offer is dropped when this one finds
  // none. Failures return above and leave pending_ as it was.
  std::lock_guard lock(mutex_);
  pending_ = found;
  if (!found) return std::optional<update_offer>();
  return std::optional<update_offer>(found->offer);
}

result<void> updater::install(const install_events& events) {
  // A second call while one runs fails at once instead of waiting.
  if (installing_.exchange(true)) return fail(text_busy);
  // Clears installing_ on every return path, failures included.
  struct release {
    std::atomic<bool>& flag;
    ~release() { flag = false; }
  } release_installing{installing_};

  std::shared_ptr<const pending_update> update;
  {
    std::lock_guard lock(mutex_);
    // The shared copy keeps this update alive even if check replaces pending_ during the download.
    update = pending_;
  }
  if (!update) return fail(text_no_pending_update);
  auto key = parse_public_key(options_.public_key);
  if (!key) return key.error();
  const std::filesystem::path target = options_.target.empty() ? executable_path() : options_.target;
  struct stat old {};
  // The old file's mode is copied to the new one later, and a missing target fails before anything
  // is created.
  if (target.empty() || ::stat(target.c_str(), &old) != 0) return fail(text_no_self);

  temp_file temp;
  // A denied or read-only folder means the user can't replace the file, so the all-users text is
  // shown instead of the error.
  if (const int err = temp.create(target); err != 0)
    return fail(permission_denied(err) ? all_users_text(options_) : "The update couldn't be saved: " + errno_text(err) + ".");

  md_ctx_ptr hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_blake2b512(), nullptr) != 1) return fail(text_request_failed);
  auto h = new_transfer(update->url, options_);
  if (!h) return fail(text_request_failed);
  download d{.fd = temp.fd(), .hash = hash.get(), .handle = h.get(), .events = &events, .cap = options_.max_bytes};
  // An HTTP error status ends the transfer with CURLE_HTTP_RETURNED_ERROR instead of saving the
  // error page.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  // Refused before the body when the announced length is already too much.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_bytes));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_chunk);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
  // Large reads: fewer calls into the hash and the file.
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
  const CURLcode rc = curl_easy_perform(h.get());
  // Checked first: a refusal by write_chunk also makes libcurl return a write error, and failure
  // holds the precise reason.
  if (!d.failure.empty()) return fail(d.failure);
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(text_too_large);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return fail(server_error_text(status));
  }
  if (rc == CURLE_PARTIAL_FILE) return fail(text_cut_off);
  if (rc != CURLE_OK) return failed_transfer(rc, h.get());
  // Covers an empty body, which never calls write_chunk, and flushes the remainder below
  // progress_step. Example: 600 KiB in chunks of 512 and 88 KiB reports 512 during the transfer
  // and 88 here.
  d.start();
  d.report();

  std::array<unsigned char, 64> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(hash.get(), digest.data(), &digest_size) != 1 || digest_size != digest.size())
    return fail(text_request_failed);
  // The .minisig signature is checked against the 64-byte digest, not the file. Nothing on disk is
  // changed before this passes.
  if (!ed25519_verify(*key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      update->signature.signature))
    return fail(text_bad_update_signature);

  auto saving_failed = [](int err) { return fail("The update couldn't be saved: " + errno_text(err) + "."); };
  // The old permission and special bits carry over, so the new file stays executable by the same
  // users.
  if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) return saving_failed(errno);
  // The data must be on disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(temp.fd()) != 0) return saving_failed(errno);
  if (const int err = temp.close(); err != 0) return saving_failed(err);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    return permission_denied(err) ? fail(all_users_text(options_)) : saving_failed(err);
  }
  // From here the temporary name no longer exists, so the destructor must not unlink it.
  temp.keep();
  // The rename is only lasting once the folder's entry is on disk.
  if (const owned_fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.fd >= 0)
    ::fsync(dir.fd);
  // finished is sent only after the new file has replaced the target.
  if (events.finished) events.finished();
  return {};
}

}  // namespace fw
