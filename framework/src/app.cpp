// What every back end checks before it opens a window.

#include "fw/app.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {
namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Dot-separated labels of 1 to 63 lowercase letters, digits and inner hyphens. Lowercase only:
// the page's address is compared with it as text, and a URL parser may fold a host's case.
bool host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!lower_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// ASCII only; a reserved word is fine, since the name is only ever used after "window.".
bool identifier(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s)
    if (!lower_alnum(c) && !(c >= 'A' && c <= 'Z') && c != '_' && c != '$') return false;
  return true;
}

// Quoted and escaped, so an empty value or a control character shows.
std::string shown(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* identifier_rule =
    " is not a JavaScript identifier (ASCII letters, digits, _ and $, not starting with a digit).";

}  // namespace

result<void> validate(const context& ctx) {
  if (!host_name(ctx.host))
    return fail("The page host " + shown(ctx.host) +
                " is not a host name (lowercase letters, digits and hyphens, in dot-separated parts).");
  if (!identifier(ctx.message_handler))
    return fail("The message handler name " + shown(ctx.message_handler) + identifier_rule);
  if (!identifier(ctx.page_global)) return fail("The page global " + shown(ctx.page_global) + identifier_rule);
  return {};
}

}  // namespace fw
