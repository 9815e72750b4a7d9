#pragma once
// Reading messages with GMime: what the header pass needs from a header, and the text helpers
// the message records use. Every function here may run on any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::inbox {

// GMime's parser settings and a parser, shared by every message one thread reads for a command:
// one thread at a time. Creating the first one initialises GMime (once per process).
class mime_parser {
 public:
  mime_parser();
  ~mime_parser();
  mime_parser(const mime_parser&) = delete;
  mime_parser& operator=(const mime_parser&) = delete;

  struct impl;
  const impl& get() const { return *p_; }

 private:
  std::unique_ptr<impl> p_;
};

// What decides whether a message may concern the front end, read from its header alone.
struct header_facts {
  std::string from;                     // the first From address, lower-cased
  std::vector<std::string> ids;         // In-Reply-To then References, through norm_id
  bool bounce = false;                  // a delivery report, or from mailer-daemon@ or postmaster@
  std::vector<std::string> recipients;  // every To and Cc address, lower-cased
};

// nullopt when the bytes can't be parsed as a header.
std::optional<header_facts> read_header(const mime_parser& parser, std::string_view header);

// White space trimmed at both ends.
std::string_view trim(std::string_view text);
// Lower case by Unicode rules (invalid UTF-8 first becomes U+FFFD).
std::string lower(std::string_view text);
// An HTML body as plain text: no tags, scripts or styles, entities decoded, one line break per
// block.
std::string html_to_text(std::string_view html);

}  // namespace vistrel::inbox
