/*
 * Tests byte strings meant for mail headers. header_safe decodes UTF-8 by hand and rejects C0
 * controls, DEL, malformed or overlong sequences, surrogates, code points above U+10FFFF and C1
 * controls. is_ascii and trim are single scans over the view.
 */
#include "mail/text.hpp"

#include <cstdint>

namespace vistrel::mail {

bool header_safe(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    // The sequence's length and the smallest code point it may hold (no overlong forms).
    std::size_t len = 0;
    std::uint32_t min = 0;
    // Lead bytes 0xC0 and 0xC1 fall to the rejecting branch, since they could only start overlong
    // two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    // The lead byte keeps its low 7 - len bits: for lead 0xC3, 0xFF >> 3 is 0x1F, leaving 0x03
    // before each continuation byte shifts in six more bits.
    std::uint32_t cp = c & (0xFFu >> (len + 1));
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    i += len;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace vistrel::mail
