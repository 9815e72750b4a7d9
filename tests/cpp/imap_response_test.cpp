// Reading IMAP responses: bytes in, structures out, with no server involved.

#include "inbox/imap_response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peak_memory.hpp"

namespace vistrel::inbox::imap {
namespace {

// Records a failure with the input and the error text, then returns an empty response, so the
// field checks that follow fail instead of dereferencing a refused result.
response parsed(const std::string& bytes) {
  auto r = parse_response(bytes);
  EXPECT_TRUE(r) << bytes << ": " << (r ? "" : r.error().text);
  return r ? *r : response{};
}

// The status name is upper-cased ("no" becomes "NO"). A bracketed code is split at its first blank
// into code and argument, with an argument such as "(\\Seen \\*)" kept verbatim. Absent parts are
// empty strings, and a bare "+" is a continuation with no text.
TEST(ImapResponse, StatusLinesWithCodesAndText) {
  struct case_ {
    const char* line;
    kind k;
    const char* tag;
    const char* name;
    const char* code;
    const char* argument;
    const char* text;
  } cases[] = {
      {"a3 OK [READ-WRITE] Select completed.", kind::tagged, "a3", "OK", "READ-WRITE", "", "Select completed."},
      {"a1 no [AUTHENTICATIONFAILED] Authentication failed.", kind::tagged, "a1", "NO", "AUTHENTICATIONFAILED", "",
       "Authentication failed."},
      {"a9 BAD Error in IMAP command", kind::tagged, "a9", "BAD", "", "", "Error in IMAP command"},
      {"a2 OK", kind::tagged, "a2", "OK", "", "", ""},
      {"* OK [UIDVALIDITY 1797184678] UIDs valid", kind::untagged, "", "OK", "UIDVALIDITY", "1797184678", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.", kind::untagged, "", "OK", "PERMANENTFLAGS", "(\\Seen \\*)",
       "Flags permitted."},
      {"* BYE Logging out", kind::untagged, "", "BYE", "", "", "Logging out"},
      {"+ idling", kind::continuation, "", "", "", "", "idling"},
      {"+", kind::continuation, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const response r = parsed(c.line);
    EXPECT_EQ(r.kind, c.k);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.code_argument, c.argument);
    EXPECT_EQ(r.text, c.text);
  }
  // 4294967295 is 2^32 − 1 and still fits; one more gives nullopt rather than wrapping to 0.
  EXPECT_EQ(code_number(parsed("* OK [UIDNEXT 4294967295] Predicted next UID")), 4294967295u);
  EXPECT_EQ(code_number(parsed("* OK [UIDNEXT 4294967296] Too big")), std::nullopt);
}

TEST(ImapResponse, UntaggedData) {
  const response exists = parsed("* 2 EXISTS");
  EXPECT_EQ(exists.name, "EXISTS");
  EXPECT_EQ(exists.number, 2u);
  // Capability words come back upper-cased, in the order sent.
  EXPECT_EQ(parsed("* CAPABILITY IMAP4rev1 idle LITERAL+").capabilities,
            (std::vector<std::string>{"IMAP4REV1", "IDLE", "LITERAL+"}));
  EXPECT_EQ(parsed("* SEARCH 1 2 4294967295").numbers, (std::vector<std::uint32_t>{1, 2, 4294967295u}));
  // A parenthesised modifier ends the number list without being read as numbers.
  EXPECT_EQ(parsed("* SEARCH 7 9 (MODSEQ 12)").numbers, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_TRUE(parsed("* SEARCH").numbers.empty());
  EXPECT_EQ(parsed("* FLAGS (\\Answered \\Seen)").name, "FLAGS");
}

// A {n} literal takes exactly n bytes after its CRLF, so the 13 bytes ") {3}\r\n\"x\"\r\n(" are
// body text and not syntax. NIL leaves the body absent, while {0} gives an empty string.
// HEADER.FIELDS and RFC822.HEADER both fill header, and BODY[]<0> fills body.
TEST(ImapResponse, FetchItemsInAnyOrderWithLiterals) {
  struct case_ {
    const char* name;
    std::string bytes;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> header;
    std::optional<std::string> body;
  } cases[] = {
      {"header as a literal", "* 1 FETCH (UID 1 RFC822.HEADER {15}\r\nFrom: a@b.c\r\n\r\n)", 1, "From: a@b.c\r\n\r\n", {}},
      {"body before the uid, flags after",
       "* 3 FETCH (BODY[] {5}\r\nhello UID 7 FLAGS (\\Seen \\Recent))", 7, {}, "hello"},
      {"a literal holding brackets, quotes and a literal-like line",
       "* 1 FETCH (UID 2 BODY[] {13}\r\n) {3}\r\n\"x\"\r\n()", 2, {}, ") {3}\r\n\"x\"\r\n("},
      {"quoted strings with escapes", "* 1 FETCH (RFC822.HEADER \"a \\\"q\\\" \\\\ b\" UID 5)", 5, "a \"q\" \\ b", {}},
      {"NIL body", "* 1 FETCH (UID 6 BODY[] NIL)", 6, {}, {}},
      {"an empty literal", "* 1 FETCH (UID 8 BODY[] {0}\r\n)", 8, {}, ""},
      {"a partial body and a section with blanks",
       "* 4 FETCH (BODY[HEADER.FIELDS (FROM TO)] {3}\r\nxyz BODY[]<0> {2}\r\nhi UID 9)", 9, "xyz", "hi"},
      {"BODY[HEADER] and lower-case names", "* 4 FETCH (uid 10 body[header] \"H\")", 10, "H", {}},
      {"a flags update without uid", "* 4 FETCH (FLAGS (\\Seen))", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const response r = parsed(c.bytes);
    EXPECT_EQ(r.name, "FETCH");
    EXPECT_EQ(r.fetch.uid, c.uid);
    EXPECT_EQ(r.fetch.header, c.header);
    EXPECT_EQ(r.fetch.body, c.body);
  }
}

TEST(ImapResponse, MalformedInputIsRefusedNotTrusted) {
  // 200 nested lists; the expectation below is that the parser refuses this depth.
  const std::string deep = "* 1 FETCH (UID 1 BODYSTRUCTURE " + std::string(200, '(') + std::string(200, ')') + ")";
  struct case_ {
    const char* name;
    std::string bytes;
  } cases[] = {
      // The claim is far larger than the bytes at hand: refused, never allocated.
      {"literal claims 4 GB", "* 1 FETCH (UID 1 BODY[] {4294967296}\r\nabc)"},
      {"literal claims past the end", "* 1 FETCH (UID 1 BODY[] {10}\r\nabc)"},
      {"literal without CRLF", "* 1 FETCH (UID 1 BODY[] {3}abc)"},
      {"unterminated quoted string", "* 1 FETCH (UID 1 BODY[] \"abc)"},
      {"unclosed list", "* 1 FETCH (UID 1 BODY[] \"abc\""},
      {"uid too large", "* 1 FETCH (UID 4294967296)"},
      {"uid not a number", "* 1 FETCH (UID x1)"},
      {"fetch without a list", "* 1 FETCH UID 1"},
      {"a name without a value", "* 1 FETCH (UID 1 BODY[])"},
      {"lists nested too deep", deep},
      {"search with a word", "* SEARCH 1 two"},
      {"no tag separator", "hello"},
      {"bare star", "*"},
      {"numbered without a name", "* 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_response(c.bytes);
    ASSERT_FALSE(r);
    // rfind at position 0 is a starts-with check for the shared error prefix.
    EXPECT_EQ(r.error().text.rfind("The mail server sent an answer that couldn't be read: ", 0), 0u) << r.error().text;
  }
}

// A response as long as one may be, of words of a byte or two, is refused with a clear text
// before it holds much beyond its own bytes: a string or a list entry for each word would be
// gigabytes. A search of a large mailbox still fits.
TEST(ImapResponse, AnAnswerOfTinyWordsIsRefusedWithinItsOwnSize) {
  const std::string words = "The mail server sent more than 10000 words in one answer, so the check stopped.";
  const std::string numbers = "The mail server listed more than 1000000 messages in one search, so the check stopped.";
  struct case_ {
    const char* name;
    std::string head, word, tail;
    std::string text;
  } cases[] = {
      {"CAPABILITY words", "* CAPABILITY IMAP4rev1", " A", "", words},
      {"one long CAPABILITY word", "* CAPABILITY IMAP4rev1 ", "A", "",
       "The mail server sent more than 64 KiB of capabilities, so the check stopped."},
      {"SEARCH numbers", "* SEARCH", " 1", "", numbers},
      {"FETCH words", "* 1 FETCH (UID 1 FLAGS (", " A", "))", words},
      {"FETCH lists", "* 1 FETCH (UID 1 BODYSTRUCTURE (", " ()", "))", words},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The word is doubled to at least 1 MiB, and then whole chunks are appended until the response
    // passes 64 MiB of one- to three-byte words.
    std::string chunk = c.word;
    while (chunk.size() < (std::size_t{1} << 20)) chunk += chunk;
    std::string bytes = c.head;
    while (bytes.size() < (std::size_t{64} << 20)) bytes += chunk;
    bytes += c.tail;
    // The peak is reset just before parsing, so the growth counts only the parser. Under 8 MiB for
    // a 64 MiB input rules out keeping a string or list entry per word.
    const auto start = peak_memory::reset();
    auto r = parse_response(bytes);
    const double grew = peak_memory::growth_mib(start);
    // A response that parses compares as "(read)", so an unexpected success shows as a readable
    // mismatch.
    EXPECT_EQ(r ? "(read)" : r.error().text, c.text);
    EXPECT_LT(grew, 8) << "MiB";
  }
  std::string search = "* SEARCH";
  // Exactly 1,000,000 UIDs are accepted; a single extra one gets the search text, so the limit
  // includes the millionth.
  for (int uid = 1; uid <= 1'000'000; ++uid) search += " " + std::to_string(uid);
  EXPECT_EQ(parsed(search).numbers.size(), 1'000'000u);
  auto over = parse_response(search + " 1000001");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, numbers);
}

TEST(ImapResponse, LiteralSizeAtTheEndOfALine) {
  EXPECT_EQ(literal_size("* 1 FETCH (UID 1 BODY[] {153}"), 153u);
  EXPECT_EQ(literal_size("{0}"), 0u);
  // A size past 32 bits is still reported, so the caller decides on it. A size past 64 bits, as in
  // the 20-digit case below, gives nullopt.
  EXPECT_EQ(literal_size("* 1 FETCH (BODY[] {4294967296}"), 4294967296u);
  // Each of these is refused: no braces, empty braces, an unclosed brace, a non-digit, a value too
  // large to read, braces not at the line's end, and an empty line.
  for (const char* none : {"* OK done", "{}", "{5", "x {1a}", "{99999999999999999999}", "a {5} b", ""})
    EXPECT_EQ(literal_size(none), std::nullopt) << none;
}

}  // namespace
}  // namespace vistrel::inbox::imap
