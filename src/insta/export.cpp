// The command that reads an export: documents in, three lists of the photographer's words out.

#include <algorithm>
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

}  // namespace

void to_json(nlohmann::json& j, const InstaItem& i) { write_item(j, i); }
void to_json(nlohmann::ordered_json& j, const InstaItem& i) { write_item(j, i); }
void to_json(nlohmann::json& j, const InstaText& t) { write_text(j, t); }
void to_json(nlohmann::ordered_json& j, const InstaText& t) { write_text(j, t); }

fw::result<InstaText> read_instagram_export(const std::string& path) {
  InstaText out;
  // Comments wait for the user name, which may come from any later document.
  std::vector<OwnedComment> found_comments;
  // Each document is read into the lists as it arrives, so only one is held at a time.
  auto count = collect(std::string(trim(path)), [&](Document&& doc) {
    const bool need_name = out.username.empty() && contains(doc.path, "information");
    const std::string p = ascii_lower(doc.path);
    const bool comment_file = contains(p, "comments") && !contains(p, "hype");
    const bool media = !comment_file && (contains(p, "/posts") || contains(p, "/reels") || contains(p, "threads_and_replies"));
    if (!is_html(doc.path)) {
      auto found = read_json(doc.bytes, (need_name ? want_username : 0u) | (comment_file ? want_comments : 0u) |
                                            (media ? want_captions : 0u));
      if (!found) return false;
      if (need_name) out.username = std::move(found->username).value_or("");
      append(found_comments, std::move(found->comments));
      append(out.captions, std::move(found->captions));
      return true;
    }
    const std::string html = fw::lenient_utf8(std::exchange(doc.bytes, {}));
    if (need_name)
      if (auto values = html_values(html, "Username"); !values.empty()) out.username = std::move(values.front().text);
    if (comment_file) append(found_comments, owned_html_comments(html));
    if (media) append(out.captions, html_captions(html));
    return true;
  });
  if (!count) return count.error();
  if (*count == 0)
    return fw::fail("No posts or comments were found in that download. Make sure it includes Posts and Comments.");

  auto sorted = sort_comments(std::move(found_comments), out.username);
  out.replies = std::move(sorted.replies);
  out.comments = std::move(sorted.comments);
  for (auto* list : {&out.captions, &out.replies, &out.comments}) finish(*list);
  out.files = *count;
  return out;
}

}  // namespace vistrel::insta
