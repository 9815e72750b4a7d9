// The inbox's reading commands: a check for new mail and a search by sender. Messages are read
// with GMime, so these run in the helper process.

#include "inbox/inbox.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "inbox/mime.hpp"

namespace vistrel::inbox {

namespace {

constexpr std::size_t scan_limit = 400;    // UIDs one check looks at
constexpr std::size_t search_limit = 150;  // messages one search returns
constexpr std::size_t first_group = 100;
constexpr std::size_t body_group = 25;
// A message larger than this (a 100 MB attachment) is read only this far: the record comes from
// what arrived, and no message can fail every check.
constexpr std::uint64_t body_cap = std::uint64_t{2} << 20;
// The fields the keep rule reads, and the size. Dovecot answers these from its cache, so the
// header pass seldom opens a message file.
constexpr std::string_view header_items =
    "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC IN-REPLY-TO REFERENCES CONTENT-TYPE)])";
constexpr std::string_view size_items = "(UID RFC822.SIZE)";
// Bodies received but not yet parsed hold at most about this much before the socket waits.
constexpr std::size_t parse_backlog = std::size_t{32} << 20;

// The UIDs a search finds above `after` and below `next` (the UIDNEXT that SELECT reported, when
// it reported one): no message of the mailbox lies past it, and one that arrives during the
// check is found by the next. At most `timing::uids` of them.
fw::result<std::vector<std::uint32_t>> uid_search(session& s, const command& c, std::uint32_t after,
                                                  std::uint32_t next) {
  const std::size_t most = current_timing().uids;
  std::vector<std::uint32_t> uids;
  auto done = s.run(c, [&](const imap::response& r) -> fw::result<void> {
    if (r.name != "SEARCH") return {};
    for (auto uid : r.numbers)
      if (uid > after && (next == 0 || uid < next)) uids.push_back(uid);
    if (uids.size() > most)
      return fw::fail("The mail server listed more than " + std::to_string(most) +
                      " messages in one search, so the check stopped.");
    return {};
  });
  if (!done) return done.error();
  if (!done->ok()) return refused("SEARCH", *done);
  return uids;
}

std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string set;
  for (auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  return set;
}

// Messages parsed beside the socket: GMime takes about as long over a message as the server takes
// to send it, so one thread parses while this one reads on. (More threads cost more CPU in GMime's
// and GObject's locks than they save in time.) Records come out oldest first, by UID: a server
// may answer overlapping commands in any order (dovecot runs them side by side), and the check
// files a lead's mail in the order it came.
class body_reader {
 public:
  explicit body_reader(std::uint32_t uid_validity) : uid_validity_(uid_validity) {}
  ~body_reader() { stop(false); }
  body_reader(const body_reader&) = delete;
  body_reader& operator=(const body_reader&) = delete;

  void add(std::uint32_t uid, std::string source) {
    std::unique_lock lock(m_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { work(); });
    room_.wait(lock, [&] { return backlog_ < parse_backlog || jobs_.empty(); });
    backlog_ += source.size();
    jobs_.push_back({uid, std::move(source)});
    more_.notify_one();
  }

  // Every record, once all are parsed; a message that can't be parsed is left out.
  std::vector<InboxMessage> finish() {
    stop(true);
    if (error_) std::rethrow_exception(error_);
    std::stable_sort(out_.begin(), out_.end(), [](const InboxMessage& a, const InboxMessage& b) { return a.uid < b.uid; });
    return std::move(out_);
  }

 private:
  struct job {
    std::uint32_t uid;
    std::string source;
  };

  // With `drain`, what is queued is parsed first; without, it is dropped.
  void stop(bool drain) {
    {
      std::lock_guard lock(m_);
      if (!drain) jobs_.clear();
      closing_ = true;
    }
    more_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void work() {
    const mime_parser parser;
    std::unique_lock lock(m_);
    for (;;) {
      more_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job j = std::move(jobs_.front());
      jobs_.pop_front();
      backlog_ -= j.source.size();
      room_.notify_one();
      lock.unlock();
      std::optional<InboxMessage> m;
      std::exception_ptr failed;
      try {
        m = to_message(parser, j.uid, j.source, uid_validity_);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed && !error_) error_ = failed;
      if (m) out_.push_back(std::move(*m));
    }
  }

  const std::uint32_t uid_validity_;
  std::mutex m_;
  std::condition_variable more_, room_;
  std::deque<job> jobs_;
  std::size_t backlog_ = 0;
  bool closing_ = false;
  std::exception_ptr error_;
  std::vector<InboxMessage> out_;
  std::jthread thread_;  // last: joined before the rest goes
};

// Whether an item's message is wanted; nullopt when the item doesn't carry what decides it.
using keep_rule = std::function<std::optional<bool>(const imap::fetch_items&)>;

// The two passes over one connection. The first reads `first_items` of every UID, 100 to a
// command, and `keep` picks the messages wanted; the second reads those whole, 25 to a command,
// sent as soon as 25 are known, into `reader`. Up to `window` commands are in flight, so the
// server reads the next messages while the last are parsed. Completions are matched by tag and
// items by UID: other responses (an EXPUNGE, a flag change) may come in between, and a server may
// answer one UID in pieces. Wanted messages go in the order the first pass returned them.
fw::result<void> read_messages(session& s, const std::vector<std::uint32_t>& uids, std::string_view first_items,
                               const keep_rule& keep, body_reader& reader) {
  enum class pass { first, body };
  struct pending {
    std::string tag;
    pass kind;
  };
  const std::size_t window = std::max<std::size_t>(1, current_timing().window);
  std::deque<std::pair<pass, std::string>> queued;
  std::vector<pending> sent;
  std::unordered_set<std::uint32_t> undecided(uids.begin(), uids.end()), unread;
  std::unordered_map<std::uint32_t, std::uint64_t> sizes;
  std::vector<std::uint32_t> wanted;  // decided, not yet queued for the second pass
  std::size_t first_left = 0;

  for (std::size_t at = 0; at < uids.size(); at += first_group, ++first_left) {
    const std::vector<std::uint32_t> group(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                           uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + first_group)));
    queued.emplace_back(pass::first, "UID FETCH " + uid_set(group) + " " + std::string(first_items));
  }
  // Large messages (and those of unknown size) are read up to the cap, by commands of their own;
  // a group is cut where the kind changes, so that the bodies still come in the wanted order.
  const auto queue_bodies = [&](bool rest) {
    while (wanted.size() >= body_group || (rest && !wanted.empty())) {
      const std::size_t n = std::min(body_group, wanted.size());
      std::vector<std::uint32_t> run;
      bool whole = true;
      const auto flush = [&] {
        if (run.empty()) return;
        const std::string items = whole ? "(UID BODY.PEEK[])" : "(UID BODY.PEEK[]<0." + std::to_string(body_cap) + ">)";
        queued.emplace_back(pass::body, "UID FETCH " + uid_set(run) + " " + items);
        run.clear();
      };
      for (std::size_t k = 0; k < n; ++k) {
        const auto size = sizes.find(wanted[k]);
        const bool fits = size != sizes.end() && size->second <= body_cap;
        if (fits != whole) flush();
        whole = fits;
        run.push_back(wanted[k]);
        unread.insert(wanted[k]);
      }
      flush();
      wanted.erase(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };

  for (;;) {
    while (sent.size() < window && !queued.empty()) {
      auto tag = s.start(queued.front().second);
      if (!tag) return tag.error();
      sent.push_back({std::move(*tag), queued.front().first});
      queued.pop_front();
    }
    if (sent.empty()) break;
    auto r = s.receive();
    if (!r) return r.error();
    if (r->kind == imap::kind::continuation) return fw::fail("The mail server asked for more of a finished command.");
    if (r->kind == imap::kind::tagged) {
      const auto done = std::find_if(sent.begin(), sent.end(), [&](const pending& p) { return p.tag == r->tag; });
      if (done == sent.end()) return fw::fail("The mail server answered a command that wasn't sent.");
      if (r->name != "OK") return refused("FETCH", completion{r->name, r->text});
      const pass kind = done->kind;
      sent.erase(done);
      if (kind == pass::first && --first_left == 0) queue_bodies(true);
      continue;
    }
    if (r->name != "FETCH" || !r->fetch.uid) continue;
    imap::fetch_items& f = r->fetch;
    const std::uint32_t uid = *f.uid;
    // Sizes only of messages still to be queued, so that items for UIDs never asked keep nothing.
    if (f.size && (undecided.contains(uid) || std::find(wanted.begin(), wanted.end(), uid) != wanted.end()))
      sizes[uid] = *f.size;
    if (undecided.contains(uid)) {
      if (const auto kept = keep(f)) {
        undecided.erase(uid);
        if (*kept) wanted.push_back(uid);
        queue_bodies(first_left == 0);
      }
    } else if (f.body && unread.erase(uid)) {
      reader.add(uid, std::move(*f.body));
    }
  }
  return {};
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
    auto found = uid_search(*s, command("UID SEARCH SINCE " + sinceDate), 0, box->uid_next);
    if (!found) return found.error();
    uids = std::move(*found);
  } else if (sinceUid < std::numeric_limits<std::uint32_t>::max()) {
    // A range that starts past the newest UID still matches the newest message: hence `after`.
    const command range("UID SEARCH UID " + std::to_string(sinceUid + 1) + ":*");
    auto found = uid_search(*s, range, sinceUid, box->uid_next);
    if (!found) return found.error();
    uids = std::move(*found);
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
  const keep_rule concerns = [&](const imap::fetch_items& f) -> std::optional<bool> {
    if (!f.header) return std::nullopt;
    const auto h = read_header(parser, *f.header);
    if (!h) return false;
    const auto at = h->from.find('@');
    const std::string domain = at == std::string::npos ? "" : h->from.substr(at + 1, h->from.find('@', at + 1) - at - 1);
    return std::any_of(h->ids.begin(), h->ids.end(), [&](const auto& id) { return ids.count(id); }) ||
           emails.count(h->from) || domains.count(domain) || h->bounce ||
           std::any_of(h->recipients.begin(), h->recipients.end(), [&](const auto& r) { return emails.count(r); });
  };
  body_reader reader(result.uidValidity);
  if (auto read = read_messages(*s, uids, header_items, concerns, reader); !read) return read.error();
  // The last messages are parsed while the server says goodbye.
  s->logout();
  result.messages = reader.finish();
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
    auto found = uid_search(*s, c, 0, box->uid_next);
    if (!found) return found.error();
    // The newest 150 so far, so that many addresses don't add up.
    uids.insert(uids.end(), found->begin(), found->end());
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > search_limit) uids.erase(uids.begin(), uids.end() - search_limit);
  }
  // Sizes first, so that no message is read past the cap.
  body_reader reader(box->uid_validity);
  const keep_rule all = [](const imap::fetch_items&) { return std::optional<bool>(true); };
  if (auto read = read_messages(*s, uids, size_items, all, reader); !read) return read.error();
  s->logout();
  return reader.finish();
}

}  // namespace vistrel::inbox
