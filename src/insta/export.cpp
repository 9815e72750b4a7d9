// The command that reads an export: documents in, three lists of the photographer's words out.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "fw/utf8.hpp"
#include "insta/insta.hpp"
#include "insta/text.hpp"

namespace vistrel::insta {

namespace {

template <class J>
void write_item(J& j, const InstaItem& i) {
  j = J::object();
  j["text"] = i.text;
  j["at"] = i.at;
}

template <class J>
void write_text(J& j, const InstaText& t) {
  j = J::object();
  j["username"] = t.username;
  j["captions"] = t.captions;
  j["replies"] = t.replies;
  j["comments"] = t.comments;
  j["files"] = t.files;
}

// Newest first, each text once (the newest), at most list_limit.
void finish(std::vector<InstaItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const InstaItem& a, const InstaItem& b) { return a.at > b.at; });
  std::unordered_set<std::string> seen;
  std::vector<InstaItem> kept;
  for (auto& item : items) {
    if (kept.size() == list_limit) break;
    if (seen.insert(fold(trim(item.text))).second) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Where his user name is looked for.
bool name_document(std::string_view path) { return contains(path, "information"); }

// What one document holds of his words; nothing when it is not JSON.
struct Read {
  std::optional<std::string> username;
  std::vector<InstaItem> captions;
  std::vector<OwnedComment> comments;
};

std::optional<Read> read_document(Document& doc) {
  const std::string p = ascii_lower(doc.path);
  const bool name = name_document(doc.path);
  const bool comment_file = contains(p, "comments") && !contains(p, "hype");
  const bool media =
      !comment_file && (contains(p, "/posts") || contains(p, "/reels") || contains(p, "threads_and_replies"));
  const std::string bytes = std::exchange(doc.bytes, {});
  if (!is_html(doc.path)) {
    auto found = read_json(bytes, (name ? want_username : 0u) | (comment_file ? want_comments : 0u) |
                                      (media ? want_captions : 0u));
    if (!found) return std::nullopt;
    return Read{std::move(found->username), std::move(found->captions), std::move(found->comments)};
  }
  const std::string html = fw::lenient_utf8(bytes);
  Read r;
  if (name)
    if (auto values = html_values(html, "Username"); !values.empty()) r.username = std::move(values.front().text);
  if (comment_file) r.comments = owned_html_comments(html);
  if (media) r.captions = html_captions(html);
  return r;
}

// Parsing is most of the read and documents are independent: they are parsed side by side
// while the next ones are read. Four at a time: on 8 cores, 17.7 MB of JSON took 173 ms on one
// thread, 50 ms on four and 37 ms on eight. At most one more document's bytes than that are held
// at once, still far less than the parsed tree of one large document used to take.
std::size_t parallel_documents() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

struct Slot {
  std::string path;
  std::optional<Read> read;
  std::exception_ptr error;
};

// Reads the documents handed to it on threads of its own, and answers what each held in the
// order they were handed.
class SideBySide {
 public:
  explicit SideBySide(std::size_t workers) : workers_(workers) {}
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;
  ~SideBySide() { stop(); }

  // Waits while `workers` documents are already waiting or in hand.
  void add(Document&& doc) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return busy_ < workers_; });
    slots_.push_back({doc.path, std::nullopt, nullptr});
    queue_.emplace_back(slots_.size() - 1, std::move(doc));
    ++busy_;
    if (threads_.size() < busy_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {  // no thread to be had: on this one
          auto job = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          read(job);
          return;
        }
      }
    }
    work_.notify_one();
  }

  std::deque<Slot> finish() {
    stop();
    for (const auto& s : slots_)
      if (s.error) std::rethrow_exception(s.error);
    return std::move(slots_);
  }

 private:
  using Job = std::pair<std::size_t, Document>;

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      read(job);
    }
  }

  void read(Job& job) {
    std::optional<Read> r;
    std::exception_ptr error;
    try {
      r = read_document(job.second);
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      slots_[job.first].read = std::move(r);
      slots_[job.first].error = error;
      --busy_;
    }
    room_.notify_one();
  }

  const std::size_t workers_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<Job> queue_;
  std::deque<Slot> slots_;
  std::size_t busy_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void to_json(nlohmann::json& j, const InstaItem& i) { write_item(j, i); }
void to_json(nlohmann::ordered_json& j, const InstaItem& i) { write_item(j, i); }
void to_json(nlohmann::json& j, const InstaText& t) { write_text(j, t); }
void to_json(nlohmann::ordered_json& j, const InstaText& t) { write_text(j, t); }

fw::result<InstaText> read_instagram_export(const std::string& path) {
  InstaText out;
  // Comments wait for the user name, which may come from any later document.
  std::vector<OwnedComment> found_comments;
  // Documents come one after another (an archive is one stream); what each holds is taken in that
  // order, as one reader would take it.
  SideBySide readers(parallel_documents());
  auto count = collect(std::string(trim(path)), [&](Document&& doc) { readers.add(std::move(doc)); });
  if (!count) return count.error();
  for (auto& slot : readers.finish()) {
    if (!slot.read) continue;
    ++out.files;
    if (out.username.empty() && name_document(slot.path) && slot.read->username) out.username = *slot.read->username;
    append(found_comments, std::move(slot.read->comments));
    append(out.captions, std::move(slot.read->captions));
  }
  if (out.files == 0)
    return fw::fail("No posts or comments were found in that download. Make sure it includes Posts and Comments.");

  auto sorted = sort_comments(std::move(found_comments), out.username);
  out.replies = std::move(sorted.replies);
  out.comments = std::move(sorted.comments);
  for (auto* list : {&out.captions, &out.replies, &out.comments}) finish(*list);
  return out;
}

}  // namespace vistrel::insta
