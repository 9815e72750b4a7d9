// The text helpers that the inbox's commands share.

#include "inbox/mime.hpp"

#include <glib.h>

#include <memory>

#include "fw/handle.hpp"
#include "fw/utf8.hpp"

namespace vistrel::inbox {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto a = text.find_first_not_of(blanks);
  // Empty or all-blank text gives an empty view.
  if (a == std::string_view::npos) return {};
  // Some non-blank character exists here, so `find_last_not_of` can't return npos.
  return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

std::string lower(std::string_view text) {
  const std::string valid = fw::lenient_utf8(text);
  const std::unique_ptr<gchar, fw::c_free<g_free>> down(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  // If GLib returns nothing, the text comes back unchanged, with invalid UTF-8 repaired.
  return down ? std::string(down.get()) : valid;
}

}  // namespace vistrel::inbox
