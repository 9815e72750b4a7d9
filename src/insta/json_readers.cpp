// The readers of Instagram's JSON form. They walk with a stack of their own, not by recursion,
// so a deeply nested document cannot exhaust the thread's stack.

#include <limits>

#include "fw/utf8.hpp"
#include "insta/insta.hpp"
#include "insta/text.hpp"

namespace vistrel::insta {

using json = nlohmann::json;

namespace {

// Visits value and everything inside it, each node before its children and children in order,
// until visit answers true (done).
template <class Visit>
void walk(const json& value, Visit visit) {
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    bool skip_children = false;
    if (visit(*v, skip_children)) return;
    if (skip_children || !v->is_structured()) continue;
    for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
  }
}

// obj[key] when obj is an object holding it, else null.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// obj[key]["value"] when it is text.
const std::string* text_value(const json& obj, const char* key) {
  const json* holder = member(obj, key);
  const json* value = holder ? member(*holder, "value") : nullptr;
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A whole number that fits 64 signed bits, else 0.
std::int64_t whole(const json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

}  // namespace

std::string fix(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      i += 2;
    } else {
      return text;  // a character above U+00FF, or no UTF-8 at all
    }
  }
  // Decoding replaces something exactly when the bytes are not UTF-8.
  return fw::lenient_utf8(bytes) == bytes ? bytes : text;
}

std::optional<std::string> find_username(const json& value) {
  std::optional<std::string> name;
  walk(value, [&](const json& v, bool&) {
    for (const char* key : {"Username", "username"}) {
      if (const std::string* s = text_value(v, key)) {
        // A blank name is no name: keep looking.
        if (std::string fixed = fix(*s); !is_blank(fixed)) {
          name = std::move(fixed);
          return true;
        }
      }
    }
    return false;
  });
  return name;
}

std::vector<InstaItem> captions(const json& value) {
  std::vector<InstaItem> found;
  walk(value, [&](const json& v, bool&) {
    const json* title = member(v, "title");
    if (title && title->is_string() && !is_blank(title->get_ref<const std::string&>()))
      found.push_back({fix(title->get<std::string>()), whole(member(v, "creation_timestamp"))});
    return false;
  });
  return found;
}

std::vector<OwnedComment> owned_comments(const json& value) {
  std::vector<OwnedComment> found;
  walk(value, [&](const json& v, bool& skip_children) {
    const json* data = member(v, "string_map_data");
    const std::string* comment = data ? text_value(*data, "Comment") : nullptr;
    if (!comment) return false;
    const std::string* owner = text_value(*data, "Media Owner");
    const json* time = member(*data, "Time");
    found.push_back({{fix(*comment), whole(time ? member(*time, "timestamp") : nullptr)}, owner ? fix(*owner) : ""});
    skip_children = true;
    return false;
  });
  return found;
}

Comments sort_comments(std::vector<OwnedComment> found, const std::string& username) {
  Comments out;
  for (auto& c : found)
    (!username.empty() && ascii_iequals(c.owner, username) ? out.replies : out.comments).push_back(std::move(c.item));
  return out;
}

Comments comments(const json& value, const std::string& username) {
  return sort_comments(owned_comments(value), username);
}

}  // namespace vistrel::insta
