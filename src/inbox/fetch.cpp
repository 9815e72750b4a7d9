// The inbox's reading commands: a check for new mail and a search by sender. Messages are read
// with GMime, so these run in the helper process.

#include "inbox/inbox.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

#include "inbox/mime.hpp"

namespace vistrel::inbox {

namespace {

constexpr std::size_t scan_limit = 400;    // UIDs one check looks at
constexpr std::size_t search_limit = 150;  // messages one search returns
constexpr std::size_t header_group = 100;
constexpr std::size_t body_group = 25;

fw::result<std::vector<std::uint32_t>> uid_search(session& s, const command& c) {
  std::vector<std::uint32_t> uids;
  auto done = s.run(c, [&](const imap::response& r) -> fw::result<void> {
    if (r.name == "SEARCH") uids.insert(uids.end(), r.numbers.begin(), r.numbers.end());
    return {};
  });
  if (!done) return done.error();
  if (!done->ok()) return refused("SEARCH", *done);
  return uids;
}

// UID FETCH of `uids` in groups, handing each returned item to `item` in the server's order.
fw::result<void> fetch_groups(session& s, const std::vector<std::uint32_t>& uids, std::size_t group, std::string_view items,
                              const std::function<void(const imap::fetch_items&)>& item) {
  for (std::size_t at = 0; at < uids.size(); at += group) {
    std::string set;
    for (std::size_t k = at; k < std::min(uids.size(), at + group); ++k)
      set += (set.empty() ? "" : ",") + std::to_string(uids[k]);
    auto done = s.run(command("UID FETCH " + set + " " + std::string(items)), [&](const imap::response& r) -> fw::result<void> {
      if (r.name == "FETCH") item(r.fetch);
      return {};
    });
    if (!done) return done.error();
    if (!done->ok()) return refused("FETCH", *done);
  }
  return {};
}

// Whole messages for the UIDs, as records in the order the server returns them.
fw::result<std::vector<InboxMessage>> bodies(session& s, const std::vector<std::uint32_t>& uids, std::uint32_t uid_validity) {
  const mime_parser parser;
  std::vector<InboxMessage> out;
  auto done = fetch_groups(s, uids, body_group, "(UID BODY.PEEK[])", [&](const imap::fetch_items& f) {
    if (!f.uid || !f.body) return;
    if (auto m = to_message(parser, *f.uid, *f.body, uid_validity)) out.push_back(std::move(*m));
  });
  if (!done) return done.error();
  return out;
}

// A caller's address as a search key: quotes, backslashes and control characters would change
// the command, so such an entry is passed over.
bool searchable(std::string_view address) {
  if (address.find('@') == std::string_view::npos) return false;
  for (unsigned char c : address)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

const fw::failure bad_date = fw::fail("The since date must look like 05-Mar-2026.");

}  // namespace

fw::result<InboxResult> fetch_blocking(const ImapConfig& config, std::uint32_t sinceUid, std::uint32_t uidValidity,
                                       const std::string& sinceDate, const Known& known) {
  if (!is_imap_date(sinceDate)) return bad_date;
  auto s = connect(config);
  if (!s) return s.error();
  auto box = select_inbox(*s);
  if (!box) return box.error();
  InboxResult result;
  result.uidValidity = box->uid_validity;

  const bool uid_mode = sinceUid > 0 && box->uid_validity == uidValidity;
  std::vector<std::uint32_t> uids;
  if (!uid_mode) {
    auto found = uid_search(*s, command("UID SEARCH SINCE " + sinceDate));
    if (!found) return found.error();
    uids = std::move(*found);
  } else if (sinceUid < std::numeric_limits<std::uint32_t>::max()) {
    auto found = uid_search(*s, command("UID SEARCH UID " + std::to_string(sinceUid + 1) + ":*"));
    if (!found) return found.error();
    // A range that starts past the newest UID still matches the newest message.
    for (auto uid : *found)
      if (uid > sinceUid) uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > scan_limit) uids.resize(scan_limit);
  result.scanned = static_cast<std::uint32_t>(uids.size());
  result.lastUid = uids.empty() ? (uid_mode ? sinceUid : 0) : uids.back();
  if (uids.empty()) {
    s->logout();
    return result;
  }

  std::unordered_set<std::string> emails, domains, ids;
  for (const auto& e : known.emails) emails.insert(lower(trim(e)));
  for (const auto& d : known.domains)
    if (auto t = lower(trim(d)); !t.empty()) domains.insert(std::move(t));
  for (const auto& id : known.messageIds) ids.insert(norm_id(id));

  // Headers of every new UID; whole messages only for those that may concern the front end.
  const mime_parser parser;
  std::vector<std::uint32_t> kept;
  auto headers = fetch_groups(*s, uids, header_group, "(UID RFC822.HEADER)", [&](const imap::fetch_items& f) {
    if (!f.uid || !f.header) return;
    const auto h = read_header(parser, *f.header);
    if (!h) return;
    const auto at = h->from.find('@');
    const std::string domain = at == std::string::npos ? "" : h->from.substr(at + 1, h->from.find('@', at + 1) - at - 1);
    const bool keep = std::any_of(h->ids.begin(), h->ids.end(), [&](const auto& id) { return ids.count(id); }) ||
                      emails.count(h->from) || domains.count(domain) || h->bounce ||
                      std::any_of(h->recipients.begin(), h->recipients.end(), [&](const auto& r) { return emails.count(r); });
    if (keep) kept.push_back(*f.uid);
  });
  if (!headers) return headers.error();

  auto messages = bodies(*s, kept, result.uidValidity);
  if (!messages) return messages.error();
  result.messages = std::move(*messages);
  s->logout();
  return result;
}

fw::result<InboxResult> imap_fetch(const ImapConfig& config, std::uint32_t sinceUid, std::uint32_t uidValidity,
                                   const std::string& sinceDate, const Known& known) {
  return fetch_blocking(config, sinceUid, uidValidity, sinceDate, known);
}

fw::result<std::vector<InboxMessage>> imap_search_from(const ImapConfig& config, const std::vector<std::string>& addresses,
                                                       const std::string& sinceDate) {
  if (!is_imap_date(sinceDate)) return bad_date;
  auto s = connect(config);
  if (!s) return s.error();
  auto box = select_inbox(*s);
  if (!box) return box.error();
  std::vector<std::uint32_t> uids;
  for (const auto& entry : addresses) {
    const std::string address = lower(trim(entry));
    if (!searchable(address)) continue;
    // Non-ASCII addresses go as a literal in UTF-8; the rest as a quoted string.
    const bool ascii = std::all_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    command c(ascii ? "UID SEARCH FROM " : "UID SEARCH CHARSET UTF-8 FROM ");
    c.string(address).text(" SINCE " + sinceDate);
    auto found = uid_search(*s, c);
    if (!found) return found.error();
    uids.insert(uids.end(), found->begin(), found->end());
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > search_limit) uids.erase(uids.begin(), uids.end() - search_limit);
  auto messages = bodies(*s, uids, box->uid_validity);
  if (!messages) return messages.error();
  s->logout();
  return messages;
}

}  // namespace vistrel::inbox
