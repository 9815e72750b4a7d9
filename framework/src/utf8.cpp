#include "fw/utf8.hpp"

namespace fw {

std::string lenient_utf8(std::string_view bytes) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The continuation count and the allowed range of the second byte, which rules out overlong
    // forms, surrogates and code points past U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k) {
      if (i + len >= n) {
        ok = false;
        break;
      }
      const unsigned char d = s[i + len];
      const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (d < min || d > max) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      // One replacement for the longest start of a valid sequence.
      out += replacement;
    }
    i += len;
  }
  return out;
}

}  // namespace fw
