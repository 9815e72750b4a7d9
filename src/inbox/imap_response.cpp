#include "inbox/imap_response.hpp"

#include <limits>
#include <utility>

namespace vistrel::inbox::imap {
namespace {

// Lists nest this deep at most (BODYSTRUCTURE of a deeply nested message); deeper input is
// refused rather than allowed to exhaust the stack.
constexpr int max_depth = 64;

// What one response may keep, however few its bytes: 64 MiB of two-byte words would otherwise
// become tens of millions of strings or list entries, gigabytes in all. A SEARCH lists a number
// (4 bytes) for each message it finds, and a large mailbox has many; a CAPABILITY or a FETCH
// has a few dozen words in any real answer, and every CAPABILITY word is kept.
constexpr std::size_t max_numbers = 1'000'000;
constexpr std::size_t max_words = 10'000;
constexpr std::size_t max_capability_bytes = std::size_t{64} << 10;

fw::failure too_many_words() {
  return fw::fail("The mail server sent more than " + std::to_string(max_words) +
                  " words in one answer, so the check stopped.");
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::uint32_t> to_u32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A quote of the response's start for the error text, printable ASCII only.
std::string quote_of(std::string_view bytes) {
  std::string out;
  for (char c : bytes.substr(0, 80)) {
    if (c == '\r' || c == '\n') break;
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return out;
}

struct value {
  enum { atom, string, nil, list } type = atom;
  std::string text;
  std::vector<value> items;
};

class reader {
 public:
  explicit reader(std::string_view bytes) : s_(bytes) {}

  // Whether parsing stopped at `max_words` values.
  bool crowded() const { return values_ > max_words; }
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  void skip_spaces() {
    while (!done() && s_[i_] == ' ') ++i_;
  }
  std::string_view rest() {
    auto r = s_.substr(i_);
    i_ = s_.size();
    return r;
  }

  // Up to the next blank or the end.
  std::string_view word() {
    const std::size_t start = i_;
    while (!done() && s_[i_] != ' ') ++i_;
    return s_.substr(start, i_ - start);
  }

  // An atom as a value or an item name: stops at a blank or a bracket of a list, but keeps a
  // section in square brackets whole ("BODY[HEADER.FIELDS (FROM)]") and a partial ("<0>").
  bool atom(std::string& out) {
    const std::size_t start = i_;
    while (!done()) {
      const char c = s_[i_];
      if (c == '[') {
        const auto close = s_.find(']', i_);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n') break;
      ++i_;
    }
    if (i_ == start) return false;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  bool quoted(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') return false;
      if (c == '\\') {
        if (done()) return false;
        c = s_[i_++];
      }
      out += c;
    }
    return false;
  }

  // "{n}" CRLF and n bytes. The size is checked against what is there before anything is kept.
  bool literal(std::string& out) {
    if (!eat('{')) return false;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (++digits > 19) return false;
      n = n * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
    }
    if (digits == 0 || !eat('}') || !eat('\r') || !eat('\n')) return false;
    if (n > s_.size() - i_) return false;
    out.assign(s_.substr(i_, static_cast<std::size_t>(n)));
    i_ += static_cast<std::size_t>(n);
    return true;
  }

  bool parse_value(value& v, int depth) {
    if (++values_ > max_words) return false;
    const char c = peek();
    if (c == '(') {
      if (depth >= max_depth) return false;
      ++i_;
      v.type = value::list;
      for (;;) {
        skip_spaces();
        if (done()) return false;
        if (eat(')')) return true;
        value item;
        if (!parse_value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
      }
    }
    if (c == '"') {
      v.type = value::string;
      return quoted(v.text);
    }
    if (c == '{') {
      v.type = value::string;
      return literal(v.text);
    }
    if (!atom(v.text)) return false;
    v.type = upper(v.text) == "NIL" ? value::nil : value::atom;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t values_ = 0;
};

// "[CODE argument] text" after a status name.
bool resp_text(reader& in, response& r) {
  in.skip_spaces();
  if (in.eat('[')) {
    std::string_view inner = in.rest();
    const auto close = inner.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view code = inner.substr(0, close);
    const auto blank = code.find(' ');
    r.code = upper(code.substr(0, blank));
    if (blank != std::string_view::npos) r.code_argument.assign(code.substr(blank + 1));
    std::string_view text = inner.substr(close + 1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    r.text.assign(text);
    return true;
  }
  r.text.assign(in.rest());
  return true;
}

bool fetch(reader& in, fetch_items& f) {
  in.skip_spaces();
  value all;
  // A FETCH's items are one list of name, value pairs; their order is the server's choice.
  if (in.peek() != '(' || !in.parse_value(all, 0)) return false;
  for (std::size_t k = 0; k + 1 < all.items.size(); k += 2) {
    const value& name = all.items[k];
    value& v = all.items[k + 1];
    if (name.type != value::atom) return false;
    const std::string n = upper(name.text);
    if (n == "UID") {
      if (v.type != value::atom) return false;
      f.uid = to_u32(v.text);
      if (!f.uid) return false;
    } else if (n == "RFC822.SIZE") {
      // A size that can't be read is no size: the body is then read only in part.
      if (v.type == value::atom && !v.text.empty() && v.text.size() <= 19 &&
          v.text.find_first_not_of("0123456789") == std::string::npos)
        f.size = std::stoull(v.text);
    } else if (n == "RFC822.HEADER" || n == "BODY[HEADER]" || n.rfind("BODY[HEADER.FIELDS ", 0) == 0) {
      if (v.type == value::string) f.header = std::move(v.text);
    } else if (n == "BODY[]" || n == "RFC822" || n.rfind("BODY[]<", 0) == 0) {
      if (v.type == value::string) f.body = std::move(v.text);
    }
  }
  return all.items.size() % 2 == 0;
}

}  // namespace

std::optional<std::uint64_t> literal_size(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

fw::result<response> parse_response(std::string_view bytes) {
  const auto unreadable = [&] {
    return fw::fail("The mail server sent an answer that couldn't be read: " + quote_of(bytes));
  };
  reader in(bytes);
  response r;
  if (in.eat('+')) {
    r.kind = kind::continuation;
    in.skip_spaces();
    r.text.assign(in.rest());
    return r;
  }
  if (in.eat('*')) {
    if (!in.eat(' ')) return unreadable();
    in.skip_spaces();
    std::string_view first = in.word();
    if (auto n = to_u32(first)) {
      r.number = *n;
      in.skip_spaces();
      r.name = upper(in.word());
      if (r.name.empty()) return unreadable();
      if (r.name == "FETCH" && !fetch(in, r.fetch)) return in.crowded() ? too_many_words() : unreadable();
      return r;
    }
    r.name = upper(first);
    if (r.name.empty()) return unreadable();
    if (r.is_status()) {
      if (!resp_text(in, r)) return unreadable();
    } else if (r.name == "CAPABILITY") {
      std::size_t kept = 0;
      for (in.skip_spaces(); !in.done(); in.skip_spaces()) {
        const std::string_view word = in.word();
        if (r.capabilities.size() == max_words) return too_many_words();
        if ((kept += word.size()) > max_capability_bytes)
          return fw::fail("The mail server sent more than " + std::to_string(max_capability_bytes >> 10) +
                          " KiB of capabilities, so the check stopped.");
        r.capabilities.push_back(upper(word));
      }
    } else if (r.name == "SEARCH") {
      for (in.skip_spaces(); !in.done() && in.peek() != '('; in.skip_spaces()) {
        if (r.numbers.size() == max_numbers)
          return fw::fail("The mail server listed more than " + std::to_string(max_numbers) +
                          " messages in one search, so the check stopped.");
        auto n = to_u32(in.word());
        if (!n) return unreadable();
        r.numbers.push_back(*n);
      }
    }
    // Other untagged data (FLAGS, LIST, ...) is not needed here.
    return r;
  }
  r.kind = kind::tagged;
  r.tag.assign(in.word());
  if (r.tag.empty() || !in.eat(' ')) return unreadable();
  r.name = upper(in.word());
  if (r.name.empty() || !resp_text(in, r)) return unreadable();
  return r;
}

std::optional<std::uint32_t> code_number(const response& r) {
  std::string_view arg = r.code_argument;
  while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
  return to_u32(arg);
}

}  // namespace vistrel::inbox::imap
