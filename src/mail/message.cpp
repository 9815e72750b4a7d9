// The MIME message, written by hand rather than with GMime: GMime's header formatters rewrite
// raw values (a long List-Unsubscribe URL became RFC 2047 words, References lost its spacing
// and comments) and pick ISO-8859-1 for header words, and the headers here must go out in a fixed
// order with the caller's values byte for byte.
//
// Every line ends in CRLF and stays within 998 octets: bodies are quoted-printable (text) or
// Base64 (attachments), non-ASCII header text becomes RFC 2047 words, file names RFC 2231
// parameters, and long values fold at their blanks. Nothing needs 8BITMIME or SMTPUTF8.

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fw/base64.hpp"
#include "mail/mail.hpp"
#include "mail/text.hpp"

namespace vistrel::mail {
namespace {

constexpr std::size_t soft_width = 78;  // where folding starts
constexpr std::size_t hard_width = 998;

// The optional text when it is there and not empty.
const std::string* present(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

// "Name: value" folded before blanks so lines stay near 78 octets. Nullopt when a run without
// blanks cannot fit in 998. Unfolding (dropping each CRLF) gives back the value unchanged.
std::optional<std::string> header(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ':';
  std::size_t line = out.size();
  bool first = true;  // nothing on this line yet but the name or the fold
  const std::string text = " " + std::string(value);
  std::size_t i = 0;
  while (i < text.size()) {
    // A piece is a run of blanks and the word after it, so no folded line is only blanks.
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    const bool has_word = j < text.size();
    while (j < text.size() && text[j] != ' ') ++j;
    const std::size_t n = j - i;
    if (!first && has_word && line + n > soft_width) {
      out += "\r\n";
      line = 0;
    }
    if (line + n > hard_width) return std::nullopt;
    out.append(text, i, n);
    line += n;
    first = false;
    i = j;
  }
  out += "\r\n";
  return out;
}

// RFC 2047 words ("=?utf-8?B?...?="), each within 75 characters and holding whole characters.
std::string encoded_words(std::string_view text) {
  constexpr std::size_t max_bytes = 45;  // 60 Base64 characters
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(max_bytes, text.size() - i);
    // Back off to a character boundary (no continuation byte may start the next word).
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
    if (!out.empty()) out += ' ';
    out += "=?utf-8?B?" + fw::base64_encode(text.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

// True when some run of text without blanks would not fit on one header line.
bool has_long_word(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? 0 : run + 1;
    if (run > 900) return true;
  }
  return false;
}

// Header text as it can travel: as written when plain ASCII, else encoded words. Text that looks
// like an encoded word is encoded too, so a reader doesn't decode what the sender typed.
std::string unstructured(std::string_view text) {
  if (is_ascii(text) && !has_long_word(text) && text.find("=?") == std::string_view::npos) return std::string(text);
  return encoded_words(text);
}

// A display name as a phrase: bare words, a quoted string, or encoded words.
std::string phrase(std::string_view name) {
  if (!is_ascii(name) || name.find("=?") != std::string_view::npos) return encoded_words(name);
  const bool atoms = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  });
  if (atoms && name.find("  ") == std::string_view::npos && !has_long_word(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return has_long_word(out) ? encoded_words(name) : out;
}

std::string mailbox_text(const mailbox& m) {
  if (m.name.empty()) return m.address;
  return phrase(m.name) + " <" + m.address + ">";
}

// RFC 5322 date in local time with its numeric offset.
std::string date_text(std::time_t now) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  ::localtime_r(&now, &t);
  const long offset = t.tm_gmtoff / 60;
  const long a = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday], t.tm_mday,
                months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+', a / 60,
                a % 60);
  return buf;
}

// Quoted-printable with CRLF hard breaks (any line break in the text becomes one) and soft
// breaks that keep every line within 76 characters.
std::string quoted_printable(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    const bool at_end = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    // Blanks at a line's end would be lost in transit, so they are encoded there.
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end);
    const std::size_t width = literal ? 1 : 3;
    // Room for a soft break's "=", unless this is the line's last character.
    if (line + width > (at_end ? 76u : 75u)) {
      out += "=\r\n";
      line = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    line += width;
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  const std::string flat = fw::base64_encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 38 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

// Why Base64 text does not decode, for the error; empty when it does.
std::string base64_problem(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return "character " + std::to_string(i + 1) + " is not Base64";
  }
  if (end % 4 == 1 || text.size() - end > 2) return "its length does not fit Base64";
  return "";
}

bool is_token_char(char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Checks a Content-Type value (type/subtype and parameters); the reason, or empty when it parses.
std::string content_type_problem(std::string_view v) {
  if (v.empty()) return "it is empty";
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return "it holds a control or non-ASCII character";
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < v.size() && v[i] == ' ') ++i;
  };
  const auto token = [&] {
    const std::size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  blanks();
  const auto type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return "expected type/subtype";
  ++i;
  if (token().empty()) return "expected type/subtype";
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Their bodies may not be Base64 (RFC 2046), so they cannot travel as an attached file.
  if (lower == "multipart" || lower == "message") return "a " + lower + " type can't be an attachment";
  for (int n = 1;; ++n) {
    blanks();
    if (i == v.size()) return "";
    if (v[i] != ';') return "unexpected text after the type";
    ++i;
    blanks();
    if (i == v.size()) return "";  // a trailing ";" is harmless
    const std::string which = "parameter " + std::to_string(n);
    if (token().empty()) return which + " has no name";
    blanks();
    if (i == v.size() || v[i] != '=') return which + " has no value";
    ++i;
    blanks();
    if (i < v.size() && v[i] == '"') {
      for (++i;; ++i) {
        if (i >= v.size()) return which + " has an unclosed quote";
        if (v[i] == '\\')
          ++i;
        else if (v[i] == '"')
          break;
      }
      ++i;
    } else if (token().empty()) {
      return which + " has no value";
    }
  }
}

// Content-Disposition for an attached file: a quoted file name when it is short plain ASCII,
// else RFC 2231 UTF-8 parameters in pieces that fold.
std::string disposition(std::string_view filename) {
  if (filename.empty()) return "attachment";
  const bool plain = filename.size() <= 60 && std::all_of(filename.begin(), filename.end(), [](char c) {
                       return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
                     });
  if (plain) return "attachment; filename=\"" + std::string(filename) + "\"";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    std::string piece;
    if (is_token_char(ch) && ch != '*' && ch != '\'' && ch != '%')
      piece = ch;
    else
      piece = {'%', hex[c >> 4], hex[c & 15]};
    if (pieces.back().size() + piece.size() > 60) pieces.emplace_back();
    pieces.back() += piece;
  }
  if (pieces.size() == 1) return "attachment; filename*=utf-8''" + pieces[0];
  std::string out = "attachment";
  for (std::size_t k = 0; k < pieces.size(); ++k)
    out += "; filename*" + std::to_string(k) + "*=" + (k == 0 ? "utf-8''" : "") + pieces[k];
  return out;
}

std::string boundary() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // "=_" appears in neither quoted-printable nor Base64 text, so no part can hold the boundary.
  std::string b = "=_";
  for (int i = 0; i < 28; ++i) b += alphabet[rng() % 62];
  return b;
}

// A body part: its header lines, then after a blank line its encoded content.
struct part {
  std::string headers;
  std::string body;
};

part text_part(std::string_view subtype, std::string_view text) {
  return {"Content-Type: text/" + std::string(subtype) +
              "; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
          quoted_printable(text)};
}

part multipart(std::string_view subtype, const std::vector<part>& parts) {
  const std::string b = boundary();
  part out{"Content-Type: multipart/" + std::string(subtype) + ";\r\n boundary=\"" + b + "\"\r\n", ""};
  for (const auto& p : parts) {
    // The line break before a boundary belongs to the boundary, so each part's own last line
    // break survives.
    out.body += "--" + b + "\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  }
  out.body += "--" + b + "--\r\n";
  return out;
}

// The text for a header that must go out unchanged and so must already be safe.
fw::result<std::string> raw_header(std::string_view name, std::string_view label, std::string_view value) {
  if (!header_safe(value)) return fw::fail(std::string(label) + " holds a line break or control character.");
  if (!is_ascii(value)) return fw::fail(std::string(label) + " holds a character other than plain ASCII.");
  auto line = header(name, value);
  if (!line) return fw::fail(std::string(label) + " holds a word too long for a mail header line.");
  return std::move(*line);
}

}  // namespace

fw::result<outgoing_message> compose(const SmtpConfig& config, const OutgoingEmail& email, std::time_t now) {
  auto from = sender(config);
  if (!from) return from.error();
  auto to = parse_mailbox(email.to);
  if (!to) return fw::fail("Recipient address looks wrong: " + to.error().text);

  std::string head = *header("From", mailbox_text(*from));
  head += *header("To", mailbox_text(*to));
  if (!header_safe(email.subject)) return fw::fail("The subject holds a line break or control character.");
  head += *header("Subject", unstructured(email.subject));

  struct raw {
    const char* name;
    const char* label;
    const std::optional<std::string>& value;
  } const ids[] = {
      {"Message-ID", "The Message-ID", email.messageId},
      {"In-Reply-To", "The In-Reply-To header", email.inReplyTo},
      {"References", "The References header", email.references},
  };
  for (const auto& r : ids) {
    if (const auto* v = present(r.value)) {
      auto line = raw_header(r.name, r.label, *v);
      if (!line) return line.error();
      head += *line;
    }
  }
  if (const auto* v = present(email.replyTo)) {
    if (!header_safe(*v)) return fw::fail("The reply-to address holds a line break or control character.");
    auto reply = parse_mailbox(*v);
    if (!reply) return fw::fail("Reply-to looks wrong: " + reply.error().text);
    head += *header("Reply-To", mailbox_text(*reply));
  }
  if (const auto* v = present(email.listUnsubscribe)) {
    auto line = raw_header("List-Unsubscribe", "The List-Unsubscribe header", *v);
    if (!line) return line.error();
    head += *line;
  }
  head += *header("Date", date_text(now));
  head += "MIME-Version: 1.0\r\n";

  std::vector<part> files;
  if (email.attachments) {
    for (const auto& a : *email.attachments) {
      if (!header_safe(a.filename))
        return fw::fail("An attachment's file name holds a line break or control character.");
      const auto bytes = fw::base64_decode(a.base64);
      if (!bytes) {
        const std::string why = base64_problem(a.base64);
        return fw::fail("Attachment " + a.filename + " is unreadable: " + (why.empty() ? "it is not Base64" : why));
      }
      const std::string_view type = trim(a.contentType);
      if (auto why = content_type_problem(type); !why.empty()) return fw::fail("Attachment type looks wrong: " + why);
      auto content_type = header("Content-Type", type);
      if (!content_type) return fw::fail("Attachment type looks wrong: it is too long for a mail header");
      files.push_back({*content_type + "Content-Transfer-Encoding: base64\r\n" +
                           *header("Content-Disposition", disposition(a.filename)),
                       base64_lines(*bytes)});
    }
  }

  const std::string* html = present(email.html);
  part body;
  if (files.empty() && !html) {
    body = text_part("plain", email.text);
    // SMTP ends the data with a line break; a soft break keeps it out of the text.
    if (!body.body.empty() && body.body.back() != '\n') body.body += "=\r\n";
  } else {
    std::vector<part> alternatives{text_part("plain", email.text)};
    if (html) alternatives.push_back(text_part("html", *html));
    body = multipart("alternative", alternatives);
    if (!files.empty()) {
      files.insert(files.begin(), std::move(body));
      body = multipart("mixed", files);
    }
  }
  return outgoing_message{from->address, to->address, head + body.headers + "\r\n" + body.body};
}

}  // namespace vistrel::mail
