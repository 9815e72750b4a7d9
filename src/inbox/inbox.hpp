#pragma once
// The photographer's inbox over IMAP (TLS from the first byte): three commands that each open
// their own connection, and a watcher thread that waits in IDLE and tells the page when new mail
// arrives. The password comes from the keychain ("imap_password", else "smtp_password"), never
// from the caller. Every function here may run on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/call.hpp"
#include "fw/result.hpp"
#include "inbox/mime.hpp"
#include "inbox/session.hpp"

namespace vistrel::inbox {

template <class J>
concept json_type = nlohmann::detail::is_basic_json<J>::value;

struct ImapConfig {
  std::string host;  // a scheme, a port and a path are cut off
  std::uint16_t port = 0;
  std::string username;
};
void from_json(const nlohmann::json& j, ImapConfig& c);

// What the front end already knows: only mail that touches one of these is kept.
struct Known {
  std::vector<std::string> emails;
  std::vector<std::string> domains;
  std::vector<std::string> messageIds;
};
void from_json(const nlohmann::json& j, Known& k);

struct Person {
  std::string email;
  std::string name;
};

struct InboxMessage {
  std::uint32_t uid = 0;
  std::string messageId;
  std::string fromEmail;
  std::string fromName;
  std::string subject;
  std::string date;  // RFC 3339, or empty
  std::vector<std::string> inReplyTo;
  bool autoSubmitted = false;
  bool isBounce = false;
  std::string text;  // at most 8000 characters
  std::string raw;   // bounces only: the source's first 40000 bytes
  std::vector<Person> others;
};

struct InboxResult {
  std::uint32_t uidValidity = 0;
  std::uint32_t lastUid = 0;
  std::uint32_t scanned = 0;
  std::vector<InboxMessage> messages;
};

struct WatchState {
  std::string state;  // "live", "offline" or "unsupported"
  std::string detail;
};

// Keys in the order declared above; with nlohmann::ordered_json they stay in that order.
template <json_type J>
void to_json(J& j, const Person& p) {
  j = J{{"email", p.email}, {"name", p.name}};
}
template <json_type J>
void to_json(J& j, const InboxMessage& m) {
  j = J{{"uid", m.uid},
        {"messageId", m.messageId},
        {"fromEmail", m.fromEmail},
        {"fromName", m.fromName},
        {"subject", m.subject},
        {"date", m.date},
        {"inReplyTo", m.inReplyTo},
        {"autoSubmitted", m.autoSubmitted},
        {"isBounce", m.isBounce},
        {"text", m.text},
        {"raw", m.raw},
        {"others", m.others}};
}
template <json_type J>
void to_json(J& j, const InboxResult& r) {
  j = J{{"uidValidity", r.uidValidity}, {"lastUid", r.lastUid}, {"scanned", r.scanned}, {"messages", r.messages}};
}
template <json_type J>
void to_json(J& j, const WatchState& s) {
  j = J{{"state", s.state}, {"detail", s.detail}};
}

// Every wait and limit of the module, and how many fetches overlap. Tests change them; nothing
// else does.
struct timing {
  std::chrono::milliseconds connect{60'000};          // TCP connect
  std::chrono::milliseconds wait{60'000};             // each read and write, the TLS handshake included
  std::chrono::milliseconds backoff{30'000};          // the watcher's first wait after a failure
  std::chrono::milliseconds max_backoff{600'000};     // ... doubling up to this
  std::chrono::milliseconds slice{5'000};             // how often a waiting watcher looks whether it was replaced
  std::chrono::milliseconds idle{120'000};            // one IDLE cycle
  std::chrono::milliseconds connection_life{1'500'000};  // a watcher's connection is renewed after this
  std::size_t window = 8;  // UID FETCH commands one connection keeps in flight (1: one at a time)
  // What a server that never finishes may take: a command all told, from connecting to LOGOUT (a
  // watcher: its connecting, and then each IDLE cycle beyond `idle`); untagged responses to one
  // IMAP command; bytes over one connection (400 bodies of 2 MiB fit); UIDs in one search.
  std::chrono::milliseconds command{600'000};
  std::size_t untagged = 100'000;
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::size_t uids = 1'000'000;
};
timing current_timing();
void set_timing(const timing& t);

// ---- connecting and reading ----

// A logged-in session.
fw::result<session> connect(const ImapConfig& config);
struct mailbox_state {
  std::uint32_t exists = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
};
fw::result<mailbox_state> select_inbox(session& s);
fw::result<InboxResult> fetch_blocking(const ImapConfig& config, std::uint32_t sinceUid, std::uint32_t uidValidity,
                                       const std::string& sinceDate, const Known& known);
// nullopt when the source can't be parsed as a message.
std::optional<InboxMessage> to_message(const mime_parser& parser, std::uint32_t uid, std::string_view source,
                                       std::uint32_t uid_validity);
// An id for comparison: trimmed, without leading "<" and trailing ">", lower-cased.
std::string norm_id(std::string_view id);
// A header value as parsed: nothing, one text, or a list of texts.
using header_value = std::variant<std::monostate, std::string, std::vector<std::string>>;
std::vector<std::string> text_list(const header_value& value);
// "5-Mar-2026" or "05-Mar-2026": the only date form a search takes.
bool is_imap_date(std::string_view date);

// ---- the commands ----

fw::result<std::string> imap_test(const ImapConfig& config);
// imap_fetch and imap_search_from (fetch.cpp) read messages with GMime, so they run in the
// helper process.
fw::result<InboxResult> imap_fetch(const ImapConfig& config, std::uint32_t sinceUid, std::uint32_t uidValidity,
                                   const std::string& sinceDate, const Known& known);
fw::result<std::vector<InboxMessage>> imap_search_from(const ImapConfig& config, const std::vector<std::string>& addresses,
                                                       const std::string& sinceDate);
// Replaces the running watcher (if any) by one for `config`, or stops it for null. Returns at
// once; the watcher reports through "inbox-watch" and "inbox-changed".
fw::result<void> imap_watch(const std::optional<ImapConfig>& config, const fw::emitter& events);

// ---- the watcher ----

// Moved by every imap_watch; a watcher runs only while it still holds the value it started with.
extern std::atomic<std::uint64_t> WATCH_GEN;
// One connection from login to LOGOUT: true to stop for good (no IDLE), false to reconnect now.
fw::result<bool> watch_once(const fw::emitter& events, const ImapConfig& config, std::uint64_t gen, bool previous_failed);
// Sends "inbox-watch"; a failure to send is ignored.
void emit_state(const fw::emitter& events, std::string_view state, std::string_view detail);
// How many watcher threads are alive (replaced ones included until they notice).
std::size_t running_watchers();

}  // namespace vistrel::inbox
