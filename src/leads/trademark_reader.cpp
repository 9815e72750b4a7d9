// The day's XML read as a stream: libxml2's SAX parser is handed 8 KiB at a time and reports each
// tag and text as it goes, so no tree is ever built and one application is held at a time.
// libxml2's pull reader (xmlTextReader) would do the same job, but it builds and frees a node for
// every tag and text, which costs more than half the time on a day's file.

#include "leads/trademarks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace vistrel::leads {
namespace {

// What the parser is handed at a time.
constexpr std::size_t chunk_size = 8 * 1024;
constexpr std::size_t goods_limit = 300;
// The longest text kept, as libxml2 allows one text node without XML_PARSE_HUGE.
constexpr std::size_t text_limit = 10'000'000;

constexpr const char* text_unreadable = "Couldn't read the USPTO file: ";
constexpr const char* text_not_xml = "the file isn't well-formed XML";
constexpr const char* text_too_long = "a text in it is longer than 10,000,000 bytes";

// No network, no entity substitution, no DTD loading or attribute defaults from one, and
// XML_PARSE_HUGE off, so libxml2 keeps its limits on nesting depth and name lengths. The handlers
// below go further: no entity is ever looked up or loaded.
constexpr int parse_options = XML_PARSE_NONET;

// The element names the reader acts on, compared whole, prefix included.
enum class tag : std::uint8_t {
  other,
  case_file,
  case_file_header,
  case_file_owner,
  case_file_statement,
  classification,
  serial_number,
  filing_date,
  mark_identification,
  mark_drawing_code,
  international_code,
  party_name,
  party_type,
  legal_entity_type_code,
  address_1,
  city,
  state,
  postcode,
  type_code,
  text,
};

tag tag_of(const char* name) {
  static constexpr std::pair<std::string_view, tag> names[] = {
      {"case-file", tag::case_file},
      {"case-file-header", tag::case_file_header},
      {"case-file-owner", tag::case_file_owner},
      {"case-file-statement", tag::case_file_statement},
      {"classification", tag::classification},
      {"serial-number", tag::serial_number},
      {"filing-date", tag::filing_date},
      {"mark-identification", tag::mark_identification},
      {"mark-drawing-code", tag::mark_drawing_code},
      {"international-code", tag::international_code},
      {"party-name", tag::party_name},
      {"party-type", tag::party_type},
      {"legal-entity-type-code", tag::legal_entity_type_code},
      {"address-1", tag::address_1},
      {"city", tag::city},
      {"state", tag::state},
      {"postcode", tag::postcode},
      {"type-code", tag::type_code},
      {"text", tag::text},
  };
  const std::string_view n(name);
  for (const auto& [known, t] : names)
    if (n == known) return t;
  return tag::other;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first n characters (code points) of UTF-8 text, which libxml2 always hands over.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen++ == n) return s.substr(0, i);
  }
  return s;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// ---- the reader ----

class case_reader {
 public:
  explicit case_reader(const std::function<void(case_file&&)>& on_case) : on_case_(on_case) {}

  void start(tag t) {
    stack_.push_back(t);
    if (t == tag::case_file) {
      open_.emplace();  // an unfinished one is dropped
    } else if (open_ && t == tag::case_file_owner) {
      open_->owners.emplace_back();
    } else if (open_ && t == tag::case_file_statement) {
      open_->statement_type.clear();
    }
  }

  void end() {
    if (stack_.empty()) return;
    const tag t = stack_.back();
    stack_.pop_back();
    if (t == tag::case_file && open_) {
      on_case_(std::move(*open_));
      open_.reset();
    }
  }

  // A text event is the run of text and entity references between two other nodes.
  // False when the text grows past the limit.
  bool text(std::string_view piece) {
    if (!in_run_) begin_run();
    if (target_ == field::none) return true;
    if (run_.size() + piece.size() > text_limit) return false;
    run_.append(piece);
    return true;
  }
  void entity_reference() {
    if (!in_run_) begin_run();
    undecodable_ = true;
  }
  void end_run() {
    if (!in_run_) return;
    in_run_ = false;
    if (target_ == field::none) return;
    // Blank text is no event at all; text with an entity we don't expand counts as empty.
    const std::string_view value = undecodable_ ? std::string_view() : trimmed(run_);
    if (!undecodable_ && value.empty()) return;
    apply(value);
  }

 private:
  enum class field : std::uint8_t {
    none,
    serial,
    filing_date,
    mark,
    drawing_code,
    class_code,
    owner,
    statement_type,
    goods
  };

  void begin_run() {
    in_run_ = true;
    undecodable_ = false;
    run_.clear();
    target_ = field::none;
    owner_field_ = nullptr;
    if (!open_ || stack_.size() < 2) return;
    const tag parent = stack_[stack_.size() - 2], element = stack_.back();
    switch (parent) {
      case tag::case_file:
        if (element == tag::serial_number) target_ = field::serial;
        break;
      case tag::case_file_header:
        if (element == tag::filing_date) target_ = field::filing_date;
        if (element == tag::mark_identification) target_ = field::mark;
        if (element == tag::mark_drawing_code) target_ = field::drawing_code;
        break;
      case tag::classification:
        if (element == tag::international_code) target_ = field::class_code;
        break;
      case tag::case_file_owner:
        if (!open_->owners.empty()) {
          case_owner& o = open_->owners.back();
          switch (element) {
            case tag::party_name:
              owner_field_ = &o.party_name;
              break;
            case tag::party_type:
              owner_field_ = &o.party_type;
              break;
            case tag::legal_entity_type_code:
              owner_field_ = &o.entity_type;
              break;
            case tag::address_1:
              owner_field_ = &o.address;
              break;
            case tag::city:
              owner_field_ = &o.city;
              break;
            case tag::state:
              owner_field_ = &o.state;
              break;
            case tag::postcode:
              owner_field_ = &o.postcode;
              break;
            default:
              break;
          }
          if (owner_field_) target_ = field::owner;
        }
        break;
      case tag::case_file_statement:
        if (element == tag::type_code) target_ = field::statement_type;
        // Only the first goods statement counts: no other text is worth collecting.
        if (element == tag::text && open_->goods.empty() && open_->statement_type.size() >= 2 &&
            open_->statement_type.starts_with("GS"))
          target_ = field::goods;
        break;
      default:
        break;
    }
  }

  void apply(std::string_view value) {
    case_file& c = *open_;
    switch (target_) {
      case field::serial:
        c.serial = value;
        break;
      case field::filing_date:
        c.filing_date = value;
        break;
      case field::mark:
        c.mark = value;
        break;
      case field::drawing_code:
        c.drawing_code = value;
        break;
      case field::owner:
        *owner_field_ = value;
        break;
      case field::statement_type:
        c.statement_type = value;
        break;
      case field::class_code:
        if (std::find(c.classes.begin(), c.classes.end(), value) == c.classes.end()) c.classes.emplace_back(value);
        break;
      case field::goods:
        c.goods = first_chars(value, goods_limit);
        break;
      case field::none:
        break;
    }
  }

  const std::function<void(case_file&&)>& on_case_;
  std::vector<tag> stack_;
  std::optional<case_file> open_;
  bool in_run_ = false;
  bool undecodable_ = false;
  std::string run_;
  field target_ = field::none;
  std::string* owner_field_ = nullptr;
};

// ---- libxml2's handlers ----

xmlChar no_text[1] = {0};

// Handed out for every entity reference, declared or not: its body is empty, so no entity is ever
// expanded, loaded or even parsed, and the reference is all that reaches the text.
struct unexpanded_entity {
  xmlEntity entity{};
  unexpanded_entity() {
    entity.type = XML_ENTITY_DECL;
    entity.etype = XML_INTERNAL_GENERAL_ENTITY;
    entity.name = BAD_CAST "unexpanded";
    entity.content = no_text;
  }
  // libxml2 gives the first entity it is handed for a declaration that declaration's raw value.
  ~unexpanded_entity() {
    if (entity.orig) xmlFree(entity.orig);
  }
  unexpanded_entity(const unexpanded_entity&) = delete;
  unexpanded_entity& operator=(const unexpanded_entity&) = delete;
};

struct parse_state {
  xmlParserCtxt* ctxt;  // the document's parser
  case_reader* cases;
  unexpanded_entity unexpanded;
  bool skip_end = false;               // the end event of a self-closing element
  std::optional<std::string> failure;  // ends the parse: ours, not the parser's
  std::string fatal;                   // the parser's first fatal error
  std::string other;                   // its first other error
};

parse_state* state_of(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  auto* s = ctxt ? static_cast<parse_state*>(ctxt->_private) : nullptr;
  return s && s->ctxt == ctxt ? s : nullptr;
}

// Runs one handler's work; an exception must not unwind through libxml2, so it ends the parse.
template <class F>
void guarded(parse_state* s, F work) noexcept {
  if (!s || s->failure) return;
  try {
    if (auto failed = work()) {
      s->failure = std::string(text_unreadable) + failed;
      xmlStopParser(s->ctxt);
    }
  } catch (const std::exception& e) {
    s->failure = std::string(text_unreadable) + e.what();
    xmlStopParser(s->ctxt);
  } catch (...) {
    s->failure = std::string(text_unreadable) + text_not_xml;
    xmlStopParser(s->ctxt);
  }
}

void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int, int,
              const xmlChar**) noexcept {
  parse_state* s = state_of(ctx);
  guarded(s, [&]() -> const char* {
    s->cases->end_run();
    // The parser has just read the start tag and stands on its "/>" or ">"; libxml2's own pull
    // reader tells self-closing elements the same way.
    const xmlParserInput* in = s->ctxt->input;
    if (in && in->cur && in->cur[0] == '/') {
      s->skip_end = true;
      return nullptr;
    }
    // A prefixed name has a colon, so it is none of ours.
    s->cases->start(prefix ? tag::other : tag_of(reinterpret_cast<const char*>(local)));
    return nullptr;
  });
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) noexcept {
  parse_state* s = state_of(ctx);
  guarded(s, [&]() -> const char* {
    s->cases->end_run();
    if (s->skip_end)
      s->skip_end = false;
    else
      s->cases->end();
    return nullptr;
  });
}

void on_text(void* ctx, const xmlChar* text, int length) noexcept {
  parse_state* s = state_of(ctx);
  guarded(s, [&]() -> const char* {
    const std::string_view piece(reinterpret_cast<const char*>(text), static_cast<std::size_t>(std::max(length, 0)));
    return s->cases->text(piece) ? nullptr : text_too_long;
  });
}

void on_reference(void* ctx, const xmlChar*) noexcept {
  parse_state* s = state_of(ctx);
  guarded(s, [&]() -> const char* {
    s->cases->entity_reference();
    return nullptr;
  });
}

// CDATA sections, comments and processing instructions: ignored, but they end a text.
void on_other(parse_state* s) noexcept {
  guarded(s, [&]() -> const char* {
    s->cases->end_run();
    return nullptr;
  });
}
void on_cdata(void* ctx, const xmlChar*, int) noexcept { on_other(state_of(ctx)); }
void on_comment(void* ctx, const xmlChar*) noexcept { on_other(state_of(ctx)); }
void on_instruction(void* ctx, const xmlChar*, const xmlChar*) noexcept { on_other(state_of(ctx)); }

xmlEntity* on_entity(void* ctx, const xmlChar*) noexcept {
  parse_state* s = state_of(ctx);
  return s ? &s->unexpanded.entity : nullptr;
}

// No external entity or DTD is ever read, whatever the options say.
xmlParserInput* on_resolve(void*, const xmlChar*, const xmlChar*) noexcept { return nullptr; }
void on_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) noexcept {}

void on_error(void* ctx, xmlError* e) noexcept {
  try {
    auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
    auto* s = ctxt ? static_cast<parse_state*>(ctxt->_private) : nullptr;
    if (!s || !e || !e->message) return;
    std::string& slot = e->level == XML_ERR_FATAL ? s->fatal : s->other;
    // The first line: some messages go on with the offending bytes.
    if (slot.empty()) slot = trimmed(std::string_view(e->message).substr(0, std::string_view(e->message).find('\n')));
  } catch (...) {
  }
}

// libxml2's own SAX2 handlers for the rest (the document type and its declarations), which
// build nothing but the DTD's small tables.
xmlSAXHandler make_handler() {
  xmlSAXHandler h;
  xmlSAXVersion(&h, 2);
  h.startElementNs = &on_start;
  h.endElementNs = &on_end;
  h.characters = &on_text;
  h.ignorableWhitespace = &on_text;
  h.reference = &on_reference;
  h.cdataBlock = &on_cdata;
  h.comment = &on_comment;
  h.processingInstruction = &on_instruction;
  h.getEntity = &on_entity;
  h.resolveEntity = &on_resolve;
  h.externalSubset = &on_external_subset;
  h.serror = &on_error;
  h.error = nullptr;
  h.warning = nullptr;
  return h;
}

// libxml2 reports a few encoding failures on its per-thread generic channel, which prints to
// stderr; the parser's own error says the same, so that channel is quiet while we parse.
class quiet_generic_errors {
 public:
  quiet_generic_errors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &drop);
  }
  ~quiet_generic_errors() { xmlSetGenericErrorFunc(context_, handler_); }
  quiet_generic_errors(const quiet_generic_errors&) = delete;
  quiet_generic_errors& operator=(const quiet_generic_errors&) = delete;

 private:
  static void drop(void*, const char*, ...) {}
  xmlGenericErrorFunc handler_;
  void* context_;
};

struct free_parser {
  void operator()(xmlParserCtxt* ctxt) const noexcept {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
  }
};
using parser_ptr = std::unique_ptr<xmlParserCtxt, free_parser>;

}  // namespace

fw::result<void> read_cases(const byte_pull& pull, const std::function<void(case_file&&)>& on_case) {
  static std::once_flag xml_ready;
  std::call_once(xml_ready, [] { xmlInitParser(); });
  static xmlSAXHandler handler = make_handler();  // copied into each parser

  const quiet_generic_errors quiet;
  case_reader cases(on_case);
  parse_state s{nullptr, &cases};
  const parser_ptr parser(xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr));
  if (!parser) return fw::fail(std::string(text_unreadable) + text_not_xml);
  s.ctxt = parser.get();
  parser->_private = &s;
  xmlCtxtUseOptions(parser.get(), parse_options);

  std::array<char, chunk_size> buf;
  std::uint64_t total = 0;
  for (;;) {
    const auto got = pull(buf.data(), buf.size());
    if (!got) return got.error();
    total += *got;
    const bool end = *got == 0;
    xmlParseChunk(parser.get(), buf.data(), static_cast<int>(*got), end ? 1 : 0);
    if (s.failure) return fw::fail(*s.failure);
    if (!parser->wellFormed || end) break;
  }
  if (parser->wellFormed) return {};  // an application still open at the end is dropped
  if (total == 0) return {};          // an empty file holds no applications
  const std::string& why = !s.fatal.empty() ? s.fatal : !s.other.empty() ? s.other : text_not_xml;
  return fw::fail(text_unreadable + why);
}

std::optional<Trademark> keep(const case_file& c, std::string_view state, std::string_view since) {
  if (c.serial.empty() || std::string_view(c.filing_date) < since) return std::nullopt;
  const case_owner* chosen = nullptr;
  for (const auto& o : c.owners) {
    if (o.party_type.starts_with('1') && iequals(o.state, state)) {
      chosen = &o;
      break;
    }
  }
  if (!chosen) {
    for (const auto& o : c.owners) {
      if (iequals(o.state, state)) {
        chosen = &o;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  Trademark t;
  t.serial = c.serial;
  t.filingDate = c.filing_date;
  t.mark = c.mark;
  t.drawingCode = c.drawing_code;
  t.owner = chosen->party_name;
  t.entityType = chosen->entity_type;
  t.address = chosen->address;
  t.city = chosen->city;
  t.state = chosen->state;
  std::transform(t.state.begin(), t.state.end(), t.state.begin(), ascii_upper);
  t.postcode = chosen->postcode;
  t.classes = c.classes;
  t.goods = c.goods;
  return t;
}

fw::result<std::vector<Trademark>> read_trademarks(const byte_pull& pull, std::string_view state,
                                                   std::string_view since) {
  std::vector<Trademark> kept;
  auto read = read_cases(pull, [&](case_file&& c) {
    if (auto t = keep(c, state, since)) kept.push_back(std::move(*t));
  });
  if (!read) return read.error();
  return kept;
}

}  // namespace vistrel::leads
