// Messages as records: GMime parses, and these rules pick what the front end reads.

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/utf8.hpp"
#include "inbox/inbox.hpp"
#include "inbox/mime.hpp"

namespace vistrel::inbox {

struct mime_parser::impl {
  GMimeParserOptions* options = nullptr;
  // Reused from message to message: a new parser allocates (and the allocator faults in) its
  // buffers each time, which cost a sixth of a short message's reading.
  GMimeParser* parser = nullptr;
};

namespace {

using fw::c_free;
using object_ptr = std::unique_ptr<void, c_free<g_object_unref>>;
using text_ptr = std::unique_ptr<char, c_free<g_free>>;

constexpr std::size_t text_chars = 8000;
constexpr std::size_t raw_bytes = 40000;
// Multiparts and address groups nest no deeper than this in any real message.
constexpr int max_depth = 32;

std::string text_of(const char* s) { return s ? fw::lenient_utf8(s) : std::string(); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

GMimeMessage* construct(const mime_parser& parser, std::string_view bytes) {
  const object_ptr stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GMimeParser* p = parser.get().parser;
  g_mime_parser_init_with_stream(p, static_cast<GMimeStream*>(stream.get()));
  g_mime_parser_set_format(p, GMIME_FORMAT_MESSAGE);
  return g_mime_parser_construct_message(p, parser.get().options);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A header field's first line as GMime accepts it: a name of no blanks or control characters,
// blanks allowed only before the colon.
bool is_field(std::string_view line) {
  bool blank = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ':') return i > 0;
    if (is_blank(line[i])) blank = true;
    else if (blank || c < 0x20 || c == 0x7F) return false;
  }
  return false;
}

using boundary_set = std::set<std::string, std::less<>>;

// "--", a boundary and only blanks after it: the line before a part's header.
bool opens_part(std::string_view line, const boundary_set& boundaries) {
  if (!starts_with(line, "--")) return false;
  line.remove_prefix(2);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return boundaries.contains(line);
}

void collect_boundaries(GMimeObject* o, boundary_set& out, int depth = 0) {
  if (!GMIME_IS_MULTIPART(o) || depth > max_depth) return;
  GMimeMultipart* mp = GMIME_MULTIPART(o);
  // The parameter as written: g_mime_multipart_get_boundary makes one up (slowly) when it is missing.
  if (const char* b = g_mime_object_get_content_type_parameter(o, "boundary"); b && *b) out.emplace(b);
  for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
    collect_boundaries(g_mime_multipart_get_part(mp, i), out, depth + 1);
}

// The source with a blank line put where a header ends without one. GMime drops every line of a
// header that is not a field (and goes on reading fields after it), where RFC 5322 readers take
// the first such line as the start of the body. A message whose very first line is no field
// stays as it is: GMime refuses it, and it is no message. nullopt when nothing is missing.
std::optional<std::string> with_header_ends(std::string_view source, const boundary_set& boundaries) {
  std::string out;
  std::size_t copied = 0;
  bool mended = false, in_header = true, top = true, first = true;
  for (std::size_t pos = 0; pos < source.size();) {
    const std::size_t eol = source.find('\n', pos);
    const std::size_t next = eol == std::string_view::npos ? source.size() : eol + 1;
    std::string_view line = source.substr(pos, next - pos);
    const std::string_view newline = line.ends_with("\r\n") ? "\r\n" : "\n";
    if (line.ends_with('\n')) line.remove_suffix(newline.size());
    if (in_header) {
      // The blank line, a field, a folded line, or the mbox "From " line GMime passes over.
      const bool header = line.empty() || is_field(line) || (!first && is_blank(line.front())) ||
                          (top && first && starts_with(line, "From "));
      if (!header && top && first) return std::nullopt;
      if (!header) {
        out.append(source.substr(copied, pos - copied)).append(newline);
        copied = pos;
        mended = true;
      }
      in_header = header && !line.empty();
      first = false;
    }
    if (!in_header && opens_part(line, boundaries)) {
      in_header = first = true;
      top = false;
    }
    pos = next;
  }
  if (!mended) return std::nullopt;
  out.append(source.substr(copied));
  return out;
}

GMimeMessage* parse(const mime_parser& parser, std::string_view bytes) {
  GMimeMessage* m = construct(parser, bytes);
  if (!m) return nullptr;
  boundary_set boundaries;
  collect_boundaries(g_mime_message_get_mime_part(m), boundaries);
  const auto mended = with_header_ends(bytes, boundaries);
  if (!mended) return m;
  g_object_unref(m);
  return construct(parser, *mended);
}

// A header's value unfolded, as the sender wrote it: GMime's own header values come decoded
// already.
std::string raw_value(GMimeHeader* h) {
  const char* raw = g_mime_header_get_raw_value(h);
  if (!raw) return {};
  const text_ptr unfolded(g_mime_utils_header_unfold(raw));
  return std::string(trim(unfolded ? unfolded.get() : raw));
}

// The first header of that name.
std::optional<std::string> raw_header(GMimeObject* o, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(o);
  GMimeHeader* h = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  if (!h) return std::nullopt;
  return raw_value(h);
}

struct encoded_word {
  std::string_view text;  // as written
  std::string_view charset;
  std::string bytes;
};

// "=?charset?B?...?=" or "=?charset?Q?...?=" at the start of a token (a run without blanks).
std::optional<encoded_word> encoded_word_at(std::string_view token) {
  if (!starts_with(token, "=?")) return std::nullopt;
  const auto mark = token.find('?', 2);
  if (mark == std::string_view::npos || mark + 2 >= token.size() || token[mark + 2] != '?') return std::nullopt;
  const auto end = token.find("?=", mark + 3);
  if (end == std::string_view::npos) return std::nullopt;
  encoded_word w{token.substr(0, end + 2), token.substr(2, mark - 2), {}};
  w.charset = w.charset.substr(0, w.charset.find('*'));  // RFC 2231's language suffix
  const std::string_view payload = token.substr(mark + 3, end - mark - 3);
  if (w.charset.empty()) return std::nullopt;
  switch (token[mark + 1]) {
    case 'B':
    case 'b':
      if (auto bytes = fw::base64_decode(payload)) w.bytes = std::move(*bytes);
      else return std::nullopt;
      break;
    case 'Q':
    case 'q':
      for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '_') {
          w.bytes += ' ';
        } else if (payload[i] == '=' && i + 2 < payload.size() && g_ascii_isxdigit(payload[i + 1]) &&
                   g_ascii_isxdigit(payload[i + 2])) {
          const int high = g_ascii_xdigit_value(payload[i + 1]), low = g_ascii_xdigit_value(payload[i + 2]);
          w.bytes += static_cast<char>(high * 16 + low);
          i += 2;
        } else {
          w.bytes += payload[i];
        }
      }
      break;
    default:
      return std::nullopt;
  }
  return w;
}

// Encoded words of one charset next to each other, decoded as one: senders split a character's
// bytes across two words, and each half alone decodes to nothing (GMime joins the words' text, so
// the first word's Base64 padding ends the rest). A run of two or more becomes one Base64 word of
// the joined bytes; everything else stays as written.
std::string joined_words(std::string_view raw) {
  std::string out;
  std::vector<encoded_word> run;
  const auto flush = [&] {
    if (run.size() == 1) {
      out += run.front().text;
    } else if (!run.empty()) {
      std::string bytes;
      for (const auto& w : run) bytes += w.bytes;
      out.append("=?").append(run.front().charset).append("?B?").append(fw::base64_encode(bytes)).append("?=");
    }
    run.clear();
  };
  std::string_view blank;
  for (std::size_t i = raw.find_first_not_of(" \t"); i < raw.size();) {
    const std::size_t end = std::min(raw.find_first_of(" \t", i), raw.size());
    std::string_view token = raw.substr(i, end - i);
    std::vector<encoded_word> words;
    while (!token.empty()) {
      auto w = encoded_word_at(token);
      if (!w) break;
      token.remove_prefix(w->text.size());
      words.push_back(std::move(*w));
    }
    if (!token.empty()) {
      flush();
      out.append(blank).append(raw.substr(i, end - i));
    } else {
      // Blanks between two encoded words are no text; they stay only where the charset changes.
      if (!run.empty() && !iequals(run.front().charset, words.front().charset)) flush();
      if (run.empty()) out += blank;
      for (auto& w : words) {
        if (!run.empty() && !iequals(run.front().charset, w.charset)) flush();
        run.push_back(std::move(w));
      }
    }
    i = std::min(raw.find_first_not_of(" \t", end), raw.size());
    blank = raw.substr(end, i - end);
  }
  flush();
  return out;
}

// Every mailbox of a list, group members included: (lower-cased address, decoded name).
void mailboxes(InternetAddressList* list, std::vector<Person>& out, int depth = 0) {
  if (!list || depth > max_depth) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      out.push_back({lower(text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))),
                     text_of(internet_address_get_name(a))});
    } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
      mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out, depth + 1);
    }
  }
}

// Every mailbox of the headers of that name, encoded words joined first.
std::vector<Person> people(const mime_parser& parser, GMimeObject* o, const char* name) {
  std::vector<Person> out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(o);
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    if (!g_mime_header_get_name(h) || !iequals(g_mime_header_get_name(h), name)) continue;
    const std::string text = joined_words(raw_value(h));
    const object_ptr list(internet_address_list_parse(parser.get().options, text.c_str()));
    mailboxes(static_cast<InternetAddressList*>(list.get()), out);
  }
  return out;
}

// The first From mailbox. GMime refuses the empty address "<>" that bounces come from, and the
// name with it; that name is then read as a group's name, which GMime reads as it reads a
// mailbox's.
Person sender(const mime_parser& parser, GMimeObject* o) {
  auto from = people(parser, o, "From");
  if (!from.empty()) return std::move(from.front());
  const auto raw = raw_header(o, "From");
  if (!raw || !raw->ends_with("<>")) return {};
  const std::string group = joined_words(std::string_view(*raw).substr(0, raw->size() - 2)) + ":;";
  const object_ptr owner(internet_address_list_parse(parser.get().options, group.c_str()));
  auto* list = static_cast<InternetAddressList*>(owner.get());
  if (!list || internet_address_list_length(list) != 1) return {};
  return {"", text_of(internet_address_get_name(internet_address_list_get_address(list, 0)))};
}

// The ids of In-Reply-To or References: one text, a list, or nothing.
header_value ids_of(const mime_parser& parser, GMimeObject* o, const char* name) {
  const char* raw = g_mime_object_get_header(o, name);
  if (!raw) return std::monostate{};
  std::vector<std::string> ids;
  if (GMimeReferences* refs = g_mime_references_parse(parser.get().options, raw)) {
    const int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i) ids.push_back(text_of(g_mime_references_get_message_id(refs, i)));
    g_mime_references_free(refs);
  }
  if (ids.empty()) {
    // An id written without angle brackets is still an id.
    const std::string_view t = trim(raw);
    if (t.empty()) return std::monostate{};
    return fw::lenient_utf8(t);
  }
  if (ids.size() == 1) return std::move(ids.front());
  return ids;
}

std::string content_type(GMimeObject* part) {
  if (!part) return "text/plain";
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (!ct) return "text/plain";
  return lower(text_of(g_mime_content_type_get_media_type(ct)) + "/" + text_of(g_mime_content_type_get_media_subtype(ct)));
}

// A Content-Type that can't be parsed (a bare "text", say) is text/plain to RFC 2045; GMime makes
// it application/octet-stream and drops its parameters. Its raw value then, else nullopt.
std::optional<std::string> unparsed_type(GMimeObject* o) {
  auto raw = raw_header(o, "Content-Type");
  if (!raw || raw->substr(0, raw->find(';')).find('/') != std::string::npos) return std::nullopt;
  return raw;
}

bool is_text(GMimeObject* o, std::string_view subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (ct && g_mime_content_type_is_type(ct, "text", std::string(subtype).c_str())) return true;
  return subtype == "plain" && unparsed_type(o);
}

// The charset parameter, of a Content-Type GMime couldn't parse too; empty when there is none.
std::string charset_of(const mime_parser& parser, GMimeObject* part) {
  if (const char* charset = g_mime_object_get_content_type_parameter(part, "charset")) return charset;
  const auto raw = unparsed_type(part);
  const auto semicolon = raw ? raw->find(';') : std::string::npos;
  if (semicolon == std::string::npos) return {};
  const object_ptr params(g_mime_param_list_parse(parser.get().options, raw->c_str() + semicolon + 1));
  auto* list = static_cast<GMimeParamList*>(params.get());
  GMimeParam* p = list ? g_mime_param_list_get_parameter(list, "charset") : nullptr;
  const char* value = p ? g_mime_param_get_value(p) : nullptr;
  return value ? value : "";
}

header_facts facts_of(const mime_parser& parser, GMimeMessage* m) {
  GMimeObject* o = GMIME_OBJECT(m);
  header_facts f;
  f.from = sender(parser, o).email;
  for (const char* name : {"In-Reply-To", "References"})
    for (const auto& id : text_list(ids_of(parser, o, name))) f.ids.push_back(norm_id(id));
  f.bounce = starts_with(f.from, "mailer-daemon@") || starts_with(f.from, "postmaster@") ||
             content_type(g_mime_message_get_mime_part(m)) == "multipart/report";
  for (const char* name : {"To", "Cc"})
    for (auto& p : people(parser, o, name)) f.recipients.push_back(std::move(p.email));
  return f;
}

// Content-Transfer-Encoding undone, charset not yet.
std::string decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  const object_ptr mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, static_cast<GMimeStream*>(mem.get()));
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(static_cast<GMimeStreamMem*>(mem.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// A part's text as UTF-8: by its charset when iconv knows it; otherwise UTF-8 if it is valid,
// else the fallback charsets' best guess (Windows-1252 for the usual unlabelled 8-bit text).
std::string part_text(const mime_parser& parser, GMimeObject* part) {
  const std::string bytes = decoded_bytes(GMIME_PART(part));
  const std::string charset = charset_of(parser, part);
  if (!charset.empty() && !iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      const text_ptr converted(g_mime_iconv_strndup(cd, bytes.data(), bytes.size()));
      g_mime_iconv_close(cd);
      if (converted) return fw::lenient_utf8(converted.get());
    }
  }
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  const text_ptr guessed(g_mime_utils_decode_8bit(parser.get().options, bytes.data(), bytes.size()));
  return guessed ? fw::lenient_utf8(guessed.get()) : fw::lenient_utf8(bytes);
}

// The first text/<subtype> part that is not an attachment, depth first; attached messages are
// not entered.
GMimeObject* first_text(GMimeObject* o, std::string_view subtype, int depth = 0) {
  if (!o || depth > max_depth) return nullptr;
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i)
      if (GMimeObject* found = first_text(g_mime_multipart_get_part(mp, i), subtype, depth + 1)) return found;
    return nullptr;
  }
  if (!GMIME_IS_PART(o) || !is_text(o, subtype)) return nullptr;
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  if (d && g_mime_content_disposition_is_attachment(d)) return nullptr;
  return o;
}

// At most n characters (code points) of valid UTF-8.
std::string first_chars(std::string s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) {
      s.resize(i);
      break;
    }
  }
  return s;
}

// GMime misreads a zone written against the time ("00:01+0000" comes back as 00:00 UTC), so the
// zone gets its blank back first.
GDateTime* date_of(GMimeObject* o) {
  auto text = raw_header(o, "Date");
  if (!text) return nullptr;
  const std::string& t = *text;
  for (std::size_t i = 3; i + 4 < t.size(); ++i) {
    const bool after_minutes = t[i - 3] == ':' && g_ascii_isdigit(t[i - 2]) && g_ascii_isdigit(t[i - 1]);
    if ((t[i] == '+' || t[i] == '-') && after_minutes && g_ascii_isdigit(t[i + 1])) {
      text->insert(i, 1, ' ');
      break;
    }
  }
  return g_mime_utils_header_decode_date(text->c_str());
}

std::string rfc3339(GDateTime* d) {
  if (!d) return {};
  char out[40];
  const long offset = static_cast<long>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE);
  const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(d),
                              g_date_time_get_month(d), g_date_time_get_day_of_month(d), g_date_time_get_hour(d),
                              g_date_time_get_minute(d), g_date_time_get_second(d));
  std::string s(out, static_cast<std::size_t>(n));
  if (offset == 0) return s + "Z";
  const long a = offset < 0 ? -offset : offset;
  std::snprintf(out, sizeof out, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
  return s + out;
}

// The last Auto-Submitted value other than "no" means a machine sent it; without one, an
// X-Autoreply or X-Autorespond header does.
bool auto_submitted(GMimeObject* o) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(o);
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  std::optional<std::string> last;
  bool autoreply = false;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(h);
    if (!name) continue;
    if (iequals(name, "Auto-Submitted")) last = std::string(trim(text_of(g_mime_header_get_value(h))));
    if (iequals(name, "X-Autoreply") || iequals(name, "X-Autorespond")) autoreply = true;
  }
  if (last && !last->empty() && !iequals(*last, "no")) return true;
  return autoreply;
}

std::string strip_brackets(std::string_view id) {
  id = trim(id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

}  // namespace

mime_parser::mime_parser() : p_(std::make_unique<impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  p_->options = g_mime_parser_options_new();
  static const char* fallback[] = {"UTF-8", "WINDOWS-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(p_->options, fallback);
  p_->parser = g_mime_parser_new();
}

mime_parser::~mime_parser() {
  g_object_unref(p_->parser);
  g_mime_parser_options_free(p_->options);
}

std::optional<header_facts> read_header(const mime_parser& parser, std::string_view header) {
  const object_ptr m(parse(parser, header));
  if (!m) return std::nullopt;
  return facts_of(parser, static_cast<GMimeMessage*>(m.get()));
}

std::optional<InboxMessage> to_message(const mime_parser& parser, std::uint32_t uid, std::string_view source,
                                       std::uint32_t uid_validity) {
  const object_ptr owner(parse(parser, source));
  if (!owner) return std::nullopt;
  auto* m = static_cast<GMimeMessage*>(owner.get());
  GMimeObject* o = GMIME_OBJECT(m);
  InboxMessage out;
  out.uid = uid;

  Person from = sender(parser, o);
  out.fromEmail = std::move(from.email);
  out.fromName = std::move(from.name);
  out.isBounce = content_type(g_mime_message_get_mime_part(m)) == "multipart/report" ||
                 starts_with(out.fromEmail, "mailer-daemon@") || starts_with(out.fromEmail, "postmaster@");
  out.autoSubmitted = auto_submitted(o);
  for (const char* name : {"In-Reply-To", "References"})
    for (const auto& id : text_list(ids_of(parser, o, name))) out.inReplyTo.push_back(norm_id(id));

  GMimeObject* body = g_mime_message_get_mime_part(m);
  if (GMimeObject* plain = first_text(body, "plain")) {
    out.text = first_chars(part_text(parser, plain), text_chars);
  } else if (GMimeObject* html = first_text(body, "html")) {
    out.text = first_chars(html_to_text(part_text(parser, html)), text_chars);
  }
  if (out.isBounce) out.raw = fw::lenient_utf8(source.substr(0, raw_bytes));

  for (const char* name : {"To", "Cc"}) std::ranges::move(people(parser, o, name), std::back_inserter(out.others));
  std::erase_if(out.others, [](const Person& p) { return p.email.empty(); });

  const char* id = g_mime_object_get_header(o, "Message-ID");
  out.messageId = id ? fw::lenient_utf8(strip_brackets(id)) : std::string();
  // An id that is missing (or empty) is made from the mailbox's UIDVALIDITY and the UID.
  if (out.messageId.empty()) out.messageId = "uid-" + std::to_string(uid_validity) + "-" + std::to_string(uid);
  if (const auto subject = raw_header(o, "Subject")) {
    const text_ptr decoded(g_mime_utils_header_decode_text(parser.get().options, joined_words(*subject).c_str()));
    out.subject = text_of(decoded.get());
  }
  const std::unique_ptr<GDateTime, c_free<g_date_time_unref>> date(date_of(o));
  out.date = rfc3339(date.get());
  return out;
}

std::string norm_id(std::string_view id) { return lower(strip_brackets(id)); }

std::vector<std::string> text_list(const header_value& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

}  // namespace vistrel::inbox
