#pragma once
// New trademark applications from the USPTO's data portal: one day's file (a ZIP of XML) is
// downloaded, read as a stream and filtered to the applications filed since a date by an owner
// in the photographer's state. The API key comes from the keychain entry "uspto_api_key", never
// from the caller. Every function here may run on any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::leads {

// One kept application, as the command answers it.
struct Trademark {
  std::string serial;
  std::string filingDate;  // YYYYMMDD
  std::string mark;        // empty for a design-only mark
  std::string drawingCode;
  std::string owner;
  std::string entityType;  // "01" is an individual
  std::string address;
  std::string city;
  std::string state;  // upper-cased
  std::string postcode;
  std::vector<std::string> classes;  // without repeats, in document order
  std::string goods;                 // at most 300 characters (Unicode code points)
};

// Keys in the order declared above; with nlohmann::ordered_json they stay in that order.
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const Trademark& t) {
  j = J{{"serial", t.serial},     {"filingDate", t.filingDate},
        {"mark", t.mark},         {"drawingCode", t.drawingCode},
        {"owner", t.owner},       {"entityType", t.entityType},
        {"address", t.address},   {"city", t.city},
        {"state", t.state},       {"postcode", t.postcode},
        {"classes", t.classes},   {"goods", t.goods}};
}

// ---- the reader ----

// One owner of an application, as the file gives it.
struct case_owner {
  std::string party_type;
  std::string party_name;
  std::string address;  // the first address line
  std::string city;
  std::string state;
  std::string postcode;
  std::string entity_type;  // the legal entity type code
};

// One application ("case-file") as the file gives it.
struct case_file {
  std::string serial;
  std::string filing_date;
  std::string mark;
  std::string drawing_code;
  std::vector<case_owner> owners;
  std::vector<std::string> classes;
  std::string goods;
  std::string statement_type;  // of the statement being read
};

// Fills `buf` with up to `size` bytes and answers how many; 0 at the end.
using byte_pull = std::function<fw::result<std::size_t>(char* buf, std::size_t size)>;

// Reads one XML document from `pull` as a stream and hands over each closed application in
// document order. Fails with "Couldn't read the USPTO file: " and the parser's words, or with
// the pull's own failure as it is. Nothing outside the document is ever read and no entity is
// expanded: a text that refers to one counts as empty (character references and the five
// predefined entities, &amp; and the like, are decoded).
fw::result<void> read_cases(const byte_pull& pull, const std::function<void(case_file&&)>& on_case);

// The application as a record when it was filed on or after `since` (YYYYMMDD) by an owner in
// `state` (any case), else nullopt.
std::optional<Trademark> keep(const case_file& c, std::string_view state, std::string_view since);

// read_cases and keep together: the kept records of one document, in document order.
fw::result<std::vector<Trademark>> read_trademarks(const byte_pull& pull, std::string_view state,
                                                   std::string_view since);

// ---- the command ----

// The kept applications of the day's file (YYMMDD), or nullopt when the portal has none for
// that day.
fw::result<std::optional<std::vector<Trademark>>> uspto_trademarks_day(const std::string& day, const std::string& state,
                                                                       const std::string& since);

// Whether the request to the last of `hops` (every address asked so far, the portal's first) may
// carry the API key: only to the portal's own origin (scheme, host and port), and never after a
// redirect from https to plain http.
bool key_allowed(const std::vector<std::string>& hops);

// Tests point the download at a loopback server ("http://127.0.0.1:port"); empty restores the
// built-in address.
void set_uspto_api_base(std::string base);

}  // namespace vistrel::leads
