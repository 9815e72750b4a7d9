// The readers of Instagram's HTML form. Every search moves forward only, so a document of
// any size is read in one pass.

#include "insta/insta.hpp"
#include "insta/text.hpp"

namespace vistrel::insta {

namespace {

constexpr auto npos = std::string_view::npos;

// The longest reference read, "&" and ";" not counted.
constexpr std::size_t longest_reference = 10;

// Encodes one scalar value as UTF-8; for example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. Callers pass only what reference() accepted, so surrogates and values
// above U+10FFFF never reach it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The character a reference's name stands for ("amp", "#233", "#xE9"), or nothing.
std::optional<char32_t> reference(std::string_view name) {
  // Only these six names are known; any other named reference, such as "&copy;", is left as
  // written.
  static constexpr std::pair<std::string_view, char32_t> named[] = {
      {"amp", U'&'}, {"lt", U'<'}, {"gt", U'>'}, {"quot", U'"'}, {"apos", U'\''}, {"nbsp", U'\u00A0'}};
  for (const auto& [n, c] : named)
    if (name == n) return c;
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t code = 0;  // ten characters at most: no overflow
  for (const char d : digits) {
    int v;
    if (d >= '0' && d <= '9')
      v = d - '0';
    else if (hex && d >= 'a' && d <= 'f')
      v = d - 'a' + 10;
    else if (hex && d >= 'A' && d <= 'F')
      v = d - 'A' + 10;
    else
      return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
  }
  // Only Unicode scalar values make a character.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(code);
}

}  // namespace

// Works in two passes: everything from a '<' to the next '>' is dropped first (an unclosed '<'
// drops the rest), then references are decoded, so an escaped "&lt;b&gt;" ends as the text "<b>"
// and is not taken for a tag.
std::string strip_tags(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (in_tag)
      in_tag = c != '>';
    else if (c == '<')
      in_tag = true;
    else
      text += c;
  }
  std::string out;
  out.reserve(text.size());
  const std::string_view t = text;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '&') {
      // Looks at most longest_reference + 1 characters past the '&', so a found ';' leaves a name
      // of at most ten characters. For "&#xE9;" the ';' is at 4, the name is "#xE9", and i moves
      // on by 6.
      const std::size_t semi = t.substr(i + 1, longest_reference + 1).find(';');
      if (semi != npos) {
        if (const auto c = reference(t.substr(i + 1, semi))) {
          append_utf8(out, *c);
          i += semi + 2;
          continue;
        }
      }
    }
    // An '&' with no ';' near enough, or with an unknown name, is kept as a plain character.
    out += t[i++];
  }
  return std::string(trim(out));
}

std::vector<HtmlValue> html_values(std::string_view html, std::string_view label) {
  const std::string start = std::string(label) + "<div><div>";
  std::vector<HtmlValue> values;
  // Each search starts again from the end of the last value, so values never overlap and every
  // find moves forward.
  for (std::size_t at = html.find(start); at != npos; at = html.find(start, at)) {
    const std::size_t from = at + start.size();
    const std::size_t end = html.find("</div>", from);
    // Without a closing "</div>" the value runs to the end of the document and the search stops
    // there.
    values.push_back({at, strip_tags(html.substr(from, end == npos ? npos : end - from))});
    if (end == npos) break;
    at = end;
  }
  return values;
}

std::vector<InstaItem> html_captions(std::string_view html) {
  std::vector<InstaItem> found;
  // A heading counts as a caption only with three words or more; its time is 0 because the HTML
  // form gives none. An unclosed heading ends the search.
  for (std::size_t at = html.find("<h2"); at != npos; at = html.find("<h2", at)) {
    const std::size_t open_end = html.find('>', at);
    if (open_end == npos) break;
    const std::size_t close = html.find("</h2>", open_end);
    if (close == npos) break;
    std::string text = strip_tags(html.substr(open_end + 1, close - open_end - 1));
    if (word_count(text) >= 3) found.push_back({std::move(text), 0});
    at = close;
  }
  return found;
}

std::vector<OwnedComment> owned_html_comments(std::string_view html) {
  const auto owners = html_values(html, "Media Owner");
  std::vector<OwnedComment> found;
  std::size_t next_owner = 0;
  for (auto& c : html_values(html, "Comment")) {
    // Both lists are in document order: the owner for this comment is the first one after it.
    while (next_owner < owners.size() && owners[next_owner].at < c.at) ++next_owner;
    // A comment with no "Media Owner" label after it gets an empty owner, which sort_comments
    // never takes for a reply.
    found.push_back({{std::move(c.text), 0}, next_owner < owners.size() ? owners[next_owner].text : ""});
  }
  return found;
}

Comments html_comments(std::string_view html, const std::string& username) {
  return sort_comments(owned_html_comments(html), username);
}

}  // namespace vistrel::insta
