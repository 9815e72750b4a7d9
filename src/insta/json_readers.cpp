// The readers of Instagram's JSON form. A document is streamed through one handler that keeps
// only the few members it looks at, so no tree is built; a value already parsed is replayed
// through the same handler. Both keep their state in stacks of their own, not by recursion, so
// a deeply nested document cannot exhaust the thread's stack.
//
// The answers are those of a walk over the parsed tree: each object before its members, the
// members in the tree's order (by key, and the last of a repeated key), lists in order.

#include <algorithm>
#include <limits>

#include "fw/utf8.hpp"
#include "insta/insta.hpp"
#include "insta/text.hpp"

namespace vistrel::insta {

using json = nlohmann::json;

namespace {

// The members the readers look at.
enum class name : unsigned char {
  other,
  title,
  creation_timestamp,
  value,
  timestamp,
  comment,       // "Comment"
  media_owner,   // "Media Owner"
  time,          // "Time"
  string_map_data,
  username_upper,  // "Username"
  username_lower,  // "username"
};

name name_of(std::string_view key) {
  static constexpr std::pair<std::string_view, name> names[] = {
      {"title", name::title},
      {"creation_timestamp", name::creation_timestamp},
      {"value", name::value},
      {"timestamp", name::timestamp},
      {"Comment", name::comment},
      {"Media Owner", name::media_owner},
      {"Time", name::time},
      {"string_map_data", name::string_map_data},
      {"Username", name::username_upper},
      {"username", name::username_lower},
  };
  for (const auto& [text, n] : names)
    if (key == text) return n;
  return name::other;
}

// A text member's last value, if it was text. Cleared rather than destroyed, so its room is
// reused by the next object at the same depth.
struct Text {
  bool set = false;
  std::string s;
  void take(const Text& t) {
    set = t.set;
    if (set) s.assign(t.s);
  }
};

// What one object holds of the members the readers look at.
struct Fields {
  Text title, value, comment, owner, upper, lower;
  Text data_comment, data_owner;  // string_map_data's Comment and Media Owner
  std::int64_t created = 0, timestamp = 0, time = 0, data_time = 0;
  void clear() {
    for (Text* t : {&title, &value, &comment, &owner, &upper, &lower, &data_comment, &data_owner}) t->set = false;
    created = timestamp = time = data_time = 0;
  }
};

struct Found {
  enum kind : unsigned char { caption, comment, username } kind;
  InstaItem item;
  std::string owner;
};

// A member that found something: its key and where its finds lie.
struct Segment {
  std::string key;
  std::size_t from, to;
};

struct Frame {
  bool object = false;
  bool reorder = false;  // members found out of key order, or a repeated key
  name member = name::other;
  std::string key;
  std::size_t begin = 0;         // the first find inside this value
  std::size_t member_begin = 0;  // the first find inside the current member
  std::vector<Segment> segments;
  std::unique_ptr<Fields> fields;  // made at the first member looked at
};

// A value that has ended, as its parent sees it.
struct Ended {
  const std::string* text = nullptr;  // when it is text
  std::int64_t whole = 0;             // a whole number that fits 64 signed bits, else 0
  const Fields* object = nullptr;     // when it is an object with members looked at
  bool is_object = false;
};

class Reader {
 public:
  explicit Reader(unsigned wants) : wants_(wants) {}

  void open(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.reorder = false;
    f.begin = found_.size();
    f.segments.clear();
    if (f.fields) f.fields->clear();
  }

  void key(std::string_view k) {
    Frame& f = frames_[depth_ - 1];
    f.key.assign(k);
    f.member = name_of(k);
    f.member_begin = found_.size();
  }

  void value(const Ended& v) {
    if (depth_ == 0) return;
    Frame& f = frames_[depth_ - 1];
    if (f.object) member_ended(f, v);
  }

  void close() {
    Frame& f = frames_[--depth_];
    if (!f.object) {
      value({});
      return;
    }
    static const Fields none;
    const Fields* fields = f.fields ? f.fields.get() : nullptr;
    finish_object(f, fields ? *fields : none);
    Ended v;
    v.is_object = true;
    v.object = fields;
    value(v);
  }

  JsonFinds finds() && {
    JsonFinds out;
    for (auto& f : found_) {
      if (f.kind == Found::caption) {
        out.captions.push_back(std::move(f.item));
      } else if (f.kind == Found::comment) {
        out.comments.push_back({std::move(f.item), std::move(f.owner)});
      } else if (!out.username) {
        out.username = std::move(f.item.text);
      }
    }
    return out;
  }

 private:
  Fields& fields_of(Frame& f) {
    if (!f.fields) f.fields = std::make_unique<Fields>();
    return *f.fields;
  }

  void member_ended(Frame& f, const Ended& v) {
    if (f.member != name::other) {
      Fields& m = fields_of(f);
      const auto text = [&](Text& t) {
        t.set = v.text != nullptr;
        if (t.set) t.s.assign(*v.text);
      };
      // A member that is an object hands on its "value" or "timestamp" member.
      const auto held = [&](Text& t) {
        t.set = v.object && v.object->value.set;
        if (t.set) t.s.assign(v.object->value.s);
      };
      switch (f.member) {
        case name::title: text(m.title); break;
        case name::value: text(m.value); break;
        case name::creation_timestamp: m.created = v.whole; break;
        case name::timestamp: m.timestamp = v.whole; break;
        case name::comment: held(m.comment); break;
        case name::media_owner: held(m.owner); break;
        case name::username_upper: held(m.upper); break;
        case name::username_lower: held(m.lower); break;
        case name::time: m.time = v.object ? v.object->timestamp : 0; break;
        case name::string_map_data:
          if (v.object) {
            m.data_comment.take(v.object->comment);
            m.data_owner.take(v.object->owner);
            m.data_time = v.object->time;
          } else {
            m.data_comment.set = m.data_owner.set = false;
            m.data_time = 0;
          }
          break;
        case name::other: break;
      }
    }
    // Only the last of a repeated key counts.
    for (auto it = f.segments.begin(); it != f.segments.end(); ++it) {
      if (it->key == f.key) {
        f.segments.erase(it);
        f.reorder = true;
        break;
      }
    }
    if (found_.size() > f.member_begin) {
      if (!f.segments.empty() && !(f.segments.back().key < f.key)) f.reorder = true;
      f.segments.push_back({f.key, f.member_begin, found_.size()});
    }
  }

  // Adds the object's own finds before its members' and puts its members' finds in key order.
  void finish_object(Frame& f, const Fields& m) {
    std::vector<Found> own;
    if ((wants_ & want_captions) && m.title.set && !is_blank(m.title.s))
      own.push_back({Found::caption, {fix(m.title.s), m.created}, {}});
    // A comment's own members are not read again: a reply nested in it is part of it.
    const bool comment = (wants_ & want_comments) && m.data_comment.set;
    if (comment)
      own.push_back({Found::comment, {fix(m.data_comment.s), m.data_time}, m.data_owner.set ? fix(m.data_owner.s) : ""});
    if (wants_ & want_username) {
      for (const Text* t : {&m.upper, &m.lower}) {
        if (!t->set) continue;
        // A blank name is no name: keep looking.
        if (std::string fixed = fix(t->s); !is_blank(fixed)) {
          own.push_back({Found::username, {std::move(fixed), 0}, {}});
          break;
        }
      }
    }
    if (own.empty() && !f.reorder && !comment) return;
    std::sort(f.segments.begin(), f.segments.end(), [](const Segment& a, const Segment& b) { return a.key < b.key; });
    for (const auto& s : f.segments)
      for (std::size_t i = s.from; i < s.to; ++i)
        if (!(comment && found_[i].kind == Found::comment)) own.push_back(std::move(found_[i]));
    found_.resize(f.begin);
    std::move(own.begin(), own.end(), std::back_inserter(found_));
  }

  unsigned wants_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::vector<Found> found_;
};

std::int64_t whole(std::uint64_t u) {
  return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
}

// nlohmann's SAX interface over the reader.
struct Sax {
  Reader& r;
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t i) {
    Ended v;
    v.whole = i;
    r.value(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t u) {
    Ended v;
    v.whole = whole(u);
    r.value(v);
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t& s) {
    Ended v;
    v.text = &s;
    r.value(v);
    return true;
  }
  bool binary(json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    r.open(true);
    return true;
  }
  bool key(json::string_t& k) {
    r.key(k);
    return true;
  }
  bool end_object() {
    r.close();
    return true;
  }
  bool start_array(std::size_t) {
    r.open(false);
    return true;
  }
  bool end_array() {
    r.close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool scalar() {
    r.value({});
    return true;
  }
};

// Replays a parsed value through the reader, in the order its members are kept.
void replay(const json& value, Reader& r) {
  struct step {
    const json* v;
    const std::string* key;  // set for an object's member
    bool close;
  };
  std::vector<step> stack{{&value, nullptr, false}};
  while (!stack.empty()) {
    const step s = stack.back();
    stack.pop_back();
    if (s.key) r.key(*s.key);
    if (s.close) {
      r.close();
      continue;
    }
    const json& v = *s.v;
    if (v.is_object()) {
      r.open(true);
      stack.push_back({&v, nullptr, true});
      const auto& members = v.get_ref<const json::object_t&>();
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back({&it->second, &it->first, false});
    } else if (v.is_array()) {
      r.open(false);
      stack.push_back({&v, nullptr, true});
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, nullptr, false});
    } else {
      Ended e;
      if (v.is_string()) e.text = v.get_ptr<const std::string*>();
      if (v.is_number_unsigned()) e.whole = whole(v.get<std::uint64_t>());
      else if (v.is_number_integer()) e.whole = v.get<std::int64_t>();
      r.value(e);
    }
  }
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

std::optional<JsonFinds> read_json(std::string_view bytes, unsigned wants) {
  Reader r(wants);
  Sax sax{r};
  if (!json::sax_parse(bytes, &sax)) return std::nullopt;
  return std::move(r).finds();
}

JsonFinds read_value(const json& value, unsigned wants) {
  Reader r(wants);
  replay(value, r);
  return std::move(r).finds();
}

std::optional<std::string> find_username(const json& value) { return read_value(value, want_username).username; }

std::vector<InstaItem> captions(const json& value) { return read_value(value, want_captions).captions; }

std::vector<OwnedComment> owned_comments(const json& value) { return read_value(value, want_comments).comments; }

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
