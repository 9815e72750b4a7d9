// Messages as records: GMime parses, and these rules pick what the front end reads.

#include <gmime/gmime.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "fw/handle.hpp"
#include "fw/utf8.hpp"
#include "inbox/inbox.hpp"
#include "inbox/mime.hpp"

namespace vistrel::inbox {

struct mime_parser::impl {
  GMimeParserOptions* options = nullptr;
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

GMimeMessage* parse(const mime_parser& parser, std::string_view bytes) {
  const object_ptr stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  const object_ptr p(g_mime_parser_new_with_stream(static_cast<GMimeStream*>(stream.get())));
  g_mime_parser_set_format(static_cast<GMimeParser*>(p.get()), GMIME_FORMAT_MESSAGE);
  return g_mime_parser_construct_message(static_cast<GMimeParser*>(p.get()), parser.get().options);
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

header_facts facts_of(const mime_parser& parser, GMimeMessage* m) {
  header_facts f;
  std::vector<Person> from;
  mailboxes(g_mime_message_get_from(m), from);
  if (!from.empty()) f.from = from.front().email;
  for (const char* name : {"In-Reply-To", "References"})
    for (const auto& id : text_list(ids_of(parser, GMIME_OBJECT(m), name))) f.ids.push_back(norm_id(id));
  f.bounce = starts_with(f.from, "mailer-daemon@") || starts_with(f.from, "postmaster@") ||
             content_type(g_mime_message_get_mime_part(m)) == "multipart/report";
  std::vector<Person> to;
  mailboxes(g_mime_message_get_to(m), to);
  mailboxes(g_mime_message_get_cc(m), to);
  for (auto& p : to) f.recipients.push_back(std::move(p.email));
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
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (charset && !iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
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
GMimeObject* first_text(GMimeObject* o, const char* subtype, int depth = 0) {
  if (!o || depth > max_depth) return nullptr;
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i)
      if (GMimeObject* found = first_text(g_mime_multipart_get_part(mp, i), subtype, depth + 1)) return found;
    return nullptr;
  }
  if (!GMIME_IS_TEXT_PART(o)) return nullptr;
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (!ct || !g_mime_content_type_is_type(ct, "text", subtype)) return nullptr;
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
}

mime_parser::~mime_parser() { g_mime_parser_options_free(p_->options); }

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

  std::vector<Person> from;
  mailboxes(g_mime_message_get_from(m), from);
  if (!from.empty()) {
    out.fromEmail = from.front().email;
    out.fromName = from.front().name;
  }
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

  mailboxes(g_mime_message_get_to(m), out.others);
  mailboxes(g_mime_message_get_cc(m), out.others);
  std::erase_if(out.others, [](const Person& p) { return p.email.empty(); });

  const char* id = g_mime_object_get_header(o, "Message-ID");
  out.messageId = id ? fw::lenient_utf8(strip_brackets(id)) : std::string();
  // An id that is missing (or empty) is made from the mailbox's UIDVALIDITY and the UID.
  if (out.messageId.empty()) out.messageId = "uid-" + std::to_string(uid_validity) + "-" + std::to_string(uid);
  out.subject = text_of(g_mime_message_get_subject(m));
  out.date = rfc3339(g_mime_message_get_date(m));
  return out;
}

std::string norm_id(std::string_view id) { return lower(strip_brackets(id)); }

std::vector<std::string> text_list(const header_value& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&value)) return *many;
  return {};
}

}  // namespace vistrel::inbox
