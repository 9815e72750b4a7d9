/*
 * Unicode-aware text helpers: blank_at spots white space by its one-, two- or three-byte UTF-8
 * pattern, and trim, is_blank and word_count all build on it, so they agree on what a blank is.
 * ascii_lower changes only A to Z, while fold lower-cases every code point through GLib.
 */
#include "insta/text.hpp"

#include <glib.h>

#include "fw/utf8.hpp"

namespace vistrel::insta {

std::size_t blank_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which starts no blank, so a sequence cut short at the end of s
  // is never matched and nothing is read out of range.
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  const unsigned char c2 = byte(2);
  if (c == 0xE1 && byte(1) == 0x9A && c2 == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && byte(1) == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && c2 == 0x80) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = blank_at(s, 0)) > 0;) s.remove_prefix(n);
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    // White space ends in one, two or three bytes.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // For s ending in 'a' C2 A0: n = 1 tests A0 alone and gets 0, then n = 2 tests C2 A0 and
      // gets 2, so both bytes go.
      if (blank_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = blank_at(s, i)) {
      in_word = false;
      i += n;
    } else {
      if (!in_word) ++words;
      in_word = true;
      ++i;
    }
  }
  return words;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string fold(std::string_view s) {
  // GLib's own lower-casing stops at a NUL; this goes through every character.
  const std::string valid = fw::lenient_utf8(s);
  std::string out;
  out.reserve(valid.size());
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    char buf[6];
    out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(g_unichar_tolower(g_utf8_get_char(p)), buf)));
  }
  return out;
}

}  // namespace vistrel::insta
