/*
 * Opens and logs into the mailbox, selects INBOX, and keeps the module's timing settings shared
 * between threads. connect reduces the configured host to a bare name and opens a session with the
 * current timing. It then logs in with the stored password. select_inbox and imap_test build on
 * that session. The JSON readers check the config's fields and throw nlohmann type errors on bad
 * values.
 */
#include "inbox/inbox.hpp"

#include <algorithm>
#include <mutex>

#include "fw/stop.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::inbox {

using json = nlohmann::json;

namespace {

// Guards timing_now, so current_timing always copies a whole set, even while set_timing writes a
// new one.
std::mutex timing_mutex;
timing timing_now;

std::string host_of(const std::string& written) {
  std::string h(trim(written));
  if (const auto scheme = h.rfind("://"); scheme != std::string::npos) h.erase(0, scheme + 3);
  return h.substr(0, h.find_first_of(":/"));
}

// The password for the mailbox: its own entry unless that is missing or empty, else the
// sending password (even an empty one).
fw::result<std::string> password() {
  auto imap = secrets::read("imap_password");
  if (!imap) return imap.error();
  if (*imap && !(*imap)->empty()) return **imap;
  auto smtp = secrets::read("smtp_password");
  if (!smtp) return smtp.error();
  if (!*smtp) return fw::fail("No mailbox password saved yet. Add it in Settings → Sending.");
  return **smtp;
}

}  // namespace

fw::result<mailbox_state> select_inbox(session& s) {
  mailbox_state m;
  // Untagged responses that never arrive leave their fields at 0, as does a code argument that is
  // not a 32-bit number.
  auto done = s.run(command("SELECT \"INBOX\""), [&](const imap::response& r) -> fw::result<void> {
    if (r.name == "EXISTS") m.exists = r.number;
    if (r.code == "UIDVALIDITY") m.uid_validity = imap::code_number(r).value_or(0);
    if (r.code == "UIDNEXT") m.uid_next = imap::code_number(r).value_or(0);
    return {};
  });
  // A transport failure comes first; a tagged reply other than OK is reported separately through
  // refused.
  if (!done) return done.error();
  if (!done->ok()) return refused("SELECT", *done);
  return m;
}

void from_json(const json& j, ImapConfig& c) {
  j.at("host").get_to(c.host);
  const json& port = j.at("port");
  // Unsigned numbers pass, and signed ones only when they are not negative. So -1, 1.5 and "993"
  // fail here, and 65536 fails the range check.
  const bool whole = port.is_number_unsigned() || (port.is_number_integer() && port.get<std::int64_t>() >= 0);
  if (!whole || port.get<std::uint64_t>() > 65535)
    throw json::type_error::create(302, "port must be a whole number from 0 to 65535", &port);
  c.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  j.at("username").get_to(c.username);
}

void from_json(const json& j, Known& k) {
  j.at("emails").get_to(k.emails);
  j.at("domains").get_to(k.domains);
  j.at("messageIds").get_to(k.messageIds);
}

timing current_timing() {
  std::lock_guard lock(timing_mutex);
  return timing_now;
}

void set_timing(const timing& t) {
  std::lock_guard lock(timing_mutex);
  timing_now = t;
}

bool is_imap_date(std::string_view date) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto first = date.find('-');
  // When there is no first dash, the search starts at npos and also yields npos, so the check
  // below rejects the date.
  const auto second = date.find('-', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  const std::string_view day = date.substr(0, first), month = date.substr(first + 1, second - first - 1),
                         year = date.substr(second + 1);
  if (!digits(day) || day.size() > 2 || !digits(year) || year.size() != 4) return false;
  // Builds the day from one or two digits, so "05" and "5" both give 5. Days are not checked
  // against the month.
  const int d = day.size() == 1 ? day[0] - '0' : (day[0] - '0') * 10 + (day[1] - '0');
  if (d < 1 || d > 31) return false;
  return std::any_of(std::begin(months), std::end(months), [&](std::string_view m) { return lower(month) == m; });
}

fw::result<session> connect(const ImapConfig& config) {
  const std::string host = host_of(config.host);
  const timing t = current_timing();
  auto s = session::open(host, config.port, t.connect, t.wait, {t.command, t.untagged, t.bytes});
  if (!s) {
    // A requested stop is reported as stopped, not as the connection error it caused.
    if (fw::stop_requested()) return fw::fail(fw::stopped_text);
    std::string why = s.error().text;
    if (config.port == 143) {
      // Drops a trailing period so the hint reads as a new sentence: "Timed out." becomes "Timed
      // out. Port 143 …".
      if (!why.empty() && why.back() == '.') why.pop_back();
      return fw::fail(why + ". Port 143 is unencrypted; most providers use 993.");
    }
    return fw::fail("Couldn't reach " + host + ":" + std::to_string(config.port) + ": " + why);
  }
  auto pw = password();
  if (!pw) return pw.error();
  auto login = s->run(command("LOGIN ").string(trim(config.username)).text(" ").string(*pw));
  if (!login) return login.error();
  if (!login->ok()) return fw::fail("The mailbox refused the login: " + login->text);
  return std::move(*s);
}

fw::result<std::string> imap_test(const ImapConfig& config) {
  auto s = connect(config);
  if (!s) return s.error();
  auto box = select_inbox(*s);
  if (!box) return box.error();
  // The count comes from SELECT's EXISTS response, which arrived before this logout.
  s->logout();
  return "Connected. Your inbox has " + std::to_string(box->exists) + " messages.";
}

}  // namespace vistrel::inbox
