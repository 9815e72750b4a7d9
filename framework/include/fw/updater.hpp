#pragma once
// The self-updater: reads a manifest of the newest build, checks its minisign signature with the
// public key built into the application, and replaces the running executable with it.
//
// The manifest: {"version": "1.2.0", "notes": "…", "platforms": {"linux-x86_64": {"url": "…",
// "signature": "<the .minisig file's text>"}}}. Only minisign's prehashed form ("ED": Ed25519 over
// the file's BLAKE2b-512) is accepted, and its trusted comment must be exactly
// trusted_comment_for(product, version, platform), so a signature of an older build can't be
// served under a newer version.

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw {

// The manifest's name for this machine, e.g. "linux-x86_64".
std::string host_platform();

// The trusted comment a release's signature must carry: "<product> <version> <platform>".
std::string trusted_comment_for(std::string_view product, std::string_view version, std::string_view platform);

// Dotted numeric versions ("1.10.2"), missing parts counting as 0; nullopt when either isn't one.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

struct updater_options {
  std::string manifest_url;
  // minisign's public key: its base64 line, or the whole .pub file. Empty: updates aren't set up.
  std::string public_key;
  // Names the product in the trusted comment and in the texts the user sees.
  std::string product_name;
  std::string current_version;
  std::string platform = host_platform();
  // The file an install replaces; empty: executable_path().
  std::filesystem::path target;
  // A download larger than this is refused, by its announced length or as soon as it passes it.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  std::string user_agent;
};

struct update_offer {
  std::string version;
  std::string notes;  // empty when the manifest has none
};

// What an install reports as it goes; any may be empty. Called on the installing thread.
struct install_events {
  std::function<void(std::uint64_t content_length)> started;  // 0 when none was announced
  std::function<void(std::uint64_t bytes)> progress;          // bytes received since the last call
  std::function<void()> finished;                             // installed
};

inline constexpr const char* text_no_pending_update = "No update to install. Check for updates first.";
inline constexpr const char* text_bad_update_signature = "The update's signature doesn't match, so nothing was changed.";

// Any thread; blocking calls belong on the task pool. Network waits end when the calling thread's
// stop is requested.
class updater {
 public:
  explicit updater(updater_options options);
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // False without a public key: such a build never checks.
  bool configured() const { return !options_.public_key.empty(); }
  const updater_options& options() const { return options_; }

  // Asks the manifest for a newer version. A successful answer becomes the pending update (none
  // when there is no newer version for this machine); a failure leaves the pending one as it was.
  result<std::optional<update_offer>> check();

  // Downloads the pending update beside the target, verifies it and renames it over the target.
  // Any failure leaves the target as it was and no file behind. One install at a time.
  result<void> install(const install_events& events = {});

  std::optional<update_offer> pending() const;

 private:
  struct pending_update;

  updater_options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<const pending_update> pending_;
  std::atomic<bool> installing_{false};
};

}  // namespace fw
