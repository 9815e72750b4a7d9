// An HTML mail body as plain text, for messages that carry no plain part.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "inbox/mime.hpp"

namespace vistrel::inbox {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The entity at the start of `s` ("&amp;", "&#233;", "&#xE9;"): its text and length, or a
// length of 0 when it is not one.
std::size_t entity(std::string_view s, std::string& text) {
  const auto semi = s.find(';');
  if (semi == std::string_view::npos || semi < 2 || semi > 10) return 0;
  const std::string_view name = s.substr(1, semi - 1);
  if (name[0] == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t cp = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f') d = lower_ascii(c) - 'a' + 10;
      else return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never overflows
    }
    text.clear();
    append_utf8(text, cp);
    return semi + 1;
  }
  static constexpr struct {
    std::string_view name;
    std::string_view text;
  } named[] = {
      {"amp", "&"},           {"lt", "<"},            {"gt", ">"},            {"quot", "\""},
      {"apos", "'"},          {"nbsp", " "},          {"copy", "\u00A9"},     {"reg", "\u00AE"},
      {"trade", "\u2122"},    {"hellip", "\u2026"},   {"mdash", "\u2014"},    {"ndash", "\u2013"},
      {"lsquo", "\u2018"},    {"rsquo", "\u2019"},    {"ldquo", "\u201C"},    {"rdquo", "\u201D"},
      {"bull", "\u2022"},     {"middot", "\u00B7"},   {"euro", "\u20AC"},     {"laquo", "\u00AB"},
      {"raquo", "\u00BB"},
  };
  for (const auto& e : named)
    if (e.name == name) {
      text = e.text;
      return semi + 1;
    }
  // The accented letters of Latin-1, U+00C0 to U+00FF, in order.
  static constexpr std::string_view latin1[] = {
      "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",
      "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
      "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave",
      "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",
      "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",
      "divide", "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
  for (std::size_t k = 0; k < std::size(latin1); ++k)
    if (latin1[k] == name) {
      text.clear();
      append_utf8(text, static_cast<std::uint32_t>(0xC0 + k));
      return semi + 1;
    }
  return 0;
}

// Elements whose end or start is a line break; the first group a paragraph break.
int breaks_for(std::string_view name) {
  for (std::string_view p : {"p", "h1", "h2", "h3", "h4", "h5", "h6"})
    if (name == p) return 2;
  for (std::string_view b : {"br", "div", "tr", "li", "table", "ul", "ol", "blockquote", "section", "article", "header",
                             "footer", "hr", "dd", "dt", "pre", "address"})
    if (name == b) return 1;
  return 0;
}

// Where the element `name` that starts at `from` ends (past its closing tag), any letter case.
std::size_t after_closing(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    std::size_t k = 0;
    while (k < name.size() && at + 2 + k < html.size() && lower_ascii(html[at + 2 + k]) == name[k]) ++k;
    if (k == name.size()) {
      const auto close = html.find('>', at);
      return close == std::string_view::npos ? html.size() : close + 1;
    }
  }
  return html.size();
}

}  // namespace

// Quoted text (blockquote, as mail programs quote the mail they answer) gets a "> " per level at
// the start of each line, as a plain part has it, so the reply's own words can be told apart.
std::string html_to_text(std::string_view html) {
  std::string out;
  bool blank = false;  // white space seen since the last character written
  int quoted = 0;      // blockquotes open around the text
  const auto line_breaks = [&](int n) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    blank = false;
    if (out.empty()) return;
    int have = 0;
    for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++have;
    for (; have < n; ++have) out += '\n';
  };
  const auto write = [&](std::string_view text) {
    if (out.empty() || out.back() == '\n') {
      for (int q = 0; q < quoted; ++q) out += "> ";
    } else if (blank) {
      out += ' ';
    }
    blank = false;
    out += text;
  };

  std::size_t i = 0;
  std::string decoded;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const auto end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const auto end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::size_t k = i + 1;
      const bool closing = k < end && html[k] == '/';
      if (closing) ++k;
      std::string name;
      while (k < end && ((html[k] >= 'a' && html[k] <= 'z') || (html[k] >= 'A' && html[k] <= 'Z') ||
                         (html[k] >= '0' && html[k] <= '9')))
        name += lower_ascii(html[k++]);
      i = end + 1;
      if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
        i = after_closing(html, i, name);
        continue;
      }
      // Deep enough for any real thread; a page of unclosed blockquotes can't grow every line.
      if (name == "blockquote") quoted = closing ? std::max(quoted - 1, 0) : std::min(quoted + 1, 8);
      if (const int n = breaks_for(name)) line_breaks(n);
      else if (name == "td" || name == "th") blank = true;
      continue;
    }
    if (c == '&') {
      if (const std::size_t n = entity(html.substr(i), decoded)) {
        if (decoded == " ") blank = true;
        else write(decoded);
        i += n;
        continue;
      }
    }
    if (is_blank(c)) {
      blank = true;
      ++i;
      continue;
    }
    write(std::string_view(&html[i], 1));
    ++i;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace vistrel::inbox
