#pragma once
// Reading what an IMAP server says: bytes in, one response out. No I/O, so it can be fuzzed.
//
// A response is one line, or several when it carries literals: the line ends with "{n}", the n
// bytes follow after CRLF, and the line goes on after them. The session gathers those pieces
// (see `literal_size`) and hands over the whole response without its final CRLF.
// Every function here may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"

namespace vistrel::inbox::imap {

enum class kind { untagged, tagged, continuation };

// The items of one FETCH response that the inbox reads; the others are passed over.
struct fetch_items {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  std::optional<std::string> header;  // RFC822.HEADER, BODY[HEADER] or BODY[HEADER.FIELDS (...)]
  std::optional<std::string> body;    // BODY[], RFC822, or the start of one: BODY[]<0>
};

struct response {
  imap::kind kind = kind::untagged;
  std::string tag;            // a tagged response's tag
  std::string name;           // upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, SEARCH, EXISTS, FETCH, ...
  std::uint32_t number = 0;   // the message number of EXISTS, RECENT, EXPUNGE and FETCH
  std::string code;           // a status response's code, upper-cased ("UIDVALIDITY"); empty when none
  std::string code_argument;  // what follows the code's name inside the brackets
  std::string text;           // a status or continuation response's human text
  std::vector<std::string> capabilities;  // CAPABILITY
  std::vector<std::uint32_t> numbers;     // SEARCH
  fetch_items fetch;                      // FETCH

  bool is_status() const { return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH"; }
};

// The size a line announces for the literal that follows it, when it ends with "{n}".
std::optional<std::uint64_t> literal_size(std::string_view line);

// One whole response. Literal sizes are checked against the bytes at hand, so a false claim
// never allocates more than was received.
fw::result<response> parse_response(std::string_view bytes);

// A response code's argument as a 32-bit number ("[UIDNEXT 12]"), or nullopt.
std::optional<std::uint32_t> code_number(const response& r);

}  // namespace vistrel::inbox::imap
