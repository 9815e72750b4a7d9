#pragma once
// The photographer's own words from the archive Instagram makes when he downloads his
// information (a ZIP, or the folder it unpacks to, in the JSON or the HTML form): his post
// captions, his replies on his own posts, his comments on other people's, and his user name.
// Media files are never opened. Every function may run on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fw/result.hpp"

namespace vistrel::insta {

struct InstaItem {
  std::string text;
  std::int64_t at = 0;  // Unix seconds, 0 when the export gives none
};
void to_json(nlohmann::json& j, const InstaItem& i);
void to_json(nlohmann::ordered_json& j, const InstaItem& i);

struct InstaText {
  std::string username;
  std::vector<InstaItem> captions;
  std::vector<InstaItem> replies;   // on media of his own account
  std::vector<InstaItem> comments;  // on other people's media
  std::uint64_t files = 0;          // wanted documents read and parsed
};
void to_json(nlohmann::json& j, const InstaText& t);
void to_json(nlohmann::ordered_json& j, const InstaText& t);

// The largest entry or file read; a bigger one is skipped.
inline constexpr std::size_t entry_limit = 50'000'000;
// The most items each list keeps: the newest.
inline constexpr std::size_t list_limit = 600;

// A wanted document as read: its path starts at the top of the archive or chosen folder, with a
// leading slash ("/your_instagram_activity/content/posts_1.json"), so the folder's own location
// never decides what a document is.
struct Document {
  std::string path;
  std::string bytes;
};

// Hands each wanted document of a ZIP file or a folder to `each`, in archive order or the file
// system's, and answers how many there were. Unreadable or oversized documents are skipped;
// symbolic links are not followed.
fw::result<std::size_t> collect(const std::string& path, const std::function<void(Document&&)>& each);

bool wanted(std::string_view path);
bool is_html(std::string_view path);
// A parsed document: the JSON value of a ".json" file, or the text of an ".html" one.
using Content = std::variant<nlohmann::json, std::string>;
// HTML (by the path's extension) as text with invalid UTF-8 replaced, anything else as JSON.
std::optional<Content> parse(std::string_view path, std::string_view bytes);

// Instagram's JSON writes each byte of UTF-8 as a character of its own; this undoes that
// when the text can only have come from it, and leaves any other text alone.
std::string fix(const std::string& text);

// JSON readers.
std::optional<std::string> find_username(const nlohmann::json& value);
std::vector<InstaItem> captions(const nlohmann::json& value);

// HTML readers.
struct HtmlValue {
  std::size_t at;  // where the label stands in the document
  std::string text;
};
// Every value written as label + "<div><div>" + value + "</div>", tags stripped.
std::vector<HtmlValue> html_values(std::string_view html, std::string_view label);
std::string strip_tags(std::string_view html);
std::vector<InstaItem> html_captions(std::string_view html);

// The comment readers find each comment with the owner of the media it was left on; the user
// name then decides whether it is a reply, so comments read before the name is known can
// still be sorted.
struct OwnedComment {
  InstaItem item;
  std::string owner;  // empty when unknown
};
std::vector<OwnedComment> owned_comments(const nlohmann::json& value);
std::vector<OwnedComment> owned_html_comments(std::string_view html);

struct Comments {
  std::vector<InstaItem> replies;
  std::vector<InstaItem> comments;
};
// A reply when the owner is the user name, ignoring ASCII case; without a user name, none is.
Comments sort_comments(std::vector<OwnedComment> found, const std::string& username);
Comments comments(const nlohmann::json& value, const std::string& username);

// What the JSON readers keep of one document: the finds of the readers asked for.
struct JsonFinds {
  std::vector<InstaItem> captions;
  std::vector<OwnedComment> comments;
  std::optional<std::string> username;
};
inline constexpr unsigned want_captions = 1, want_comments = 2, want_username = 4;
// Streams the document through the readers without building its tree; nothing when it is not
// JSON. The answers are those of the readers above on the parsed value.
std::optional<JsonFinds> read_json(std::string_view bytes, unsigned wants);
JsonFinds read_value(const nlohmann::json& value, unsigned wants);
Comments html_comments(std::string_view html, const std::string& username);

// The commands.
fw::result<InstaText> read_instagram_export(const std::string& path);
// The chosen file's path, or nullopt when the chooser was cancelled.
fw::result<std::optional<std::string>> pick_zip(const std::string& prompt);

}  // namespace vistrel::insta
