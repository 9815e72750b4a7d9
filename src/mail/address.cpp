// The mailbox parser. Addresses stay ASCII (a dot-atom or quoted local part, a DNS name or an
// address literal), so the message never needs the server's SMTPUTF8; display names may hold any
// printable text.

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "mail/mail.hpp"
#include "mail/text.hpp"

namespace vistrel::mail {
namespace {

constexpr const char* missing_parts = "Missing domain or user";
constexpr const char* unbalanced = "Unbalanced angle bracket";
constexpr const char* bad_user = "Invalid email user";
constexpr const char* bad_domain = "Invalid email domain";
constexpr const char* bad_input = "Invalid input";

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot-atom ("first.last+tag") or a quoted string ("\"first last\"").
bool valid_user(std::string_view u) {
  if (u.empty() || u.size() > 64) return false;
  if (u.front() == '"') {
    if (u.size() < 2 || u.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < u.size(); ++i) {
      const char c = u[i];
      if (c == '\\') {
        if (++i + 1 >= u.size()) return false;
        if (u[i] < 0x20 || u[i] > 0x7E) return false;
      } else if (c == '"' || c < 0x20 || c > 0x7E) {
        return false;
      }
    }
    return true;
  }
  if (u.front() == '.' || u.back() == '.' || u.find("..") != std::string_view::npos) return false;
  return std::all_of(u.begin(), u.end(), [](char c) { return c == '.' || is_atext(c); });
}

// A host name of letters, digits and inner hyphens, or [IPv4] or [IPv6:...].
bool valid_domain(std::string_view d) {
  if (d.empty()) return false;
  if (d.front() == '[') {
    if (d.back() != ']') return false;
    std::string inner(d.substr(1, d.size() - 2));
    unsigned char probe[16];
    if (inner.rfind("IPv6:", 0) == 0) return ::inet_pton(AF_INET6, inner.c_str() + 5, probe) == 1;
    return ::inet_pton(AF_INET, inner.c_str(), probe) == 1;
  }
  if (d.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(d.find('.', start), d.size());
    const std::string_view label = d.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == d.size()) return true;
    start = dot + 1;
  }
}

fw::result<std::string> parse_address(std::string_view a) {
  const auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return fw::fail(missing_parts);
  if (!valid_user(a.substr(0, at))) return fw::fail(bad_user);
  if (!valid_domain(a.substr(at + 1))) return fw::fail(bad_domain);
  return std::string(a);
}

// The text of a name that is one whole quoted string, unescaped; nullopt for any other name.
std::optional<std::string> unquoted(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= name.size()) return std::nullopt;  // the backslash would escape the closing quote
      c = name[++i];
    }
    out += c;
  }
  return out;
}

}  // namespace

fw::result<mailbox> parse_mailbox(std::string_view text) {
  if (!header_safe(text)) return fw::fail(bad_input);
  const std::string_view s = trim(text);
  const auto lt = s.rfind('<');
  const auto gt = s.rfind('>');
  if (lt == std::string_view::npos && gt == std::string_view::npos) {
    auto address = parse_address(s);
    if (!address) return address.error();
    return mailbox{"", std::move(*address)};
  }
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) return fw::fail(unbalanced);
  if (gt + 1 != s.size()) return fw::fail(bad_input);  // text after the address

  const std::string_view inner = trim(s.substr(lt + 1, gt - lt - 1));
  if (inner.find('>') != std::string_view::npos) return fw::fail(bad_input);
  const std::string_view raw_name = trim(s.substr(0, lt));
  std::string name;
  if (auto q = unquoted(raw_name)) {
    name = std::move(*q);
  } else {
    // An unquoted name is kept as written (quotes, commas and all), but brackets in it would
    // leave the reader guessing which address is meant.
    const auto opens = std::count(raw_name.begin(), raw_name.end(), '<');
    const auto closes = std::count(raw_name.begin(), raw_name.end(), '>');
    if (opens != closes) return fw::fail(unbalanced);
    if (opens > 0) return fw::fail(bad_input);
    name = raw_name;
  }
  auto address = parse_address(inner);
  if (!address) return address.error();
  return mailbox{std::move(name), std::move(*address)};
}

fw::result<mailbox> sender(const SmtpConfig& config) {
  auto from = parse_mailbox(config.fromName + " <" + config.fromEmail + ">");
  if (!from) return fw::fail("Sender address looks wrong: " + from.error().text);
  return from;
}

}  // namespace vistrel::mail
