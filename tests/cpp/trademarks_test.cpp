// The trademark filings download: the streaming reader and keep on small inline documents, then
// the command against a loopback portal serving archives built here with libzip.

#include "leads/trademarks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "fw/stop.hpp"
#include "keyring_hold.hpp"
#include "loopback_http.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::leads {
namespace {

using loopback::exchange;
using loopback::http_server;

// ---- fixtures ----

std::string owner(const std::string& type, const std::string& name, const std::string& state,
                  const std::string& city = "ALBANY") {
  return "<case-file-owner><entry-number>01</entry-number><party-type>" + type +
         "</party-type><legal-entity-type-code>03</legal-entity-type-code><party-name>" + name +
         "</party-name><address-1>1 MAIN ST</address-1><city>" + city + "</city><state>" + state +
         "</state><postcode>12207</postcode></case-file-owner>";
}

// One application as the daily files write it; `extra` goes after the owners.
std::string case_file(const std::string& serial, const std::string& filed, const std::string& owners,
                      const std::string& extra = "",
                      const std::string& header = "<mark-identification>ACME</mark-identification>") {
  return "<case-file><serial-number>" + serial +
         "</serial-number><transaction-date>20240110</transaction-date>"
         "<case-file-header><filing-date>" +
         filed + "</filing-date>" + header +
         "<mark-drawing-code>4000</mark-drawing-code></case-file-header><case-file-owners>" + owners +
         "</case-file-owners>" + extra + "</case-file>";
}

std::string daily(const std::string& cases, const std::string& prolog = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog +
         "<trademark-applications-daily><version><version-no>2.0</version-no></version>"
         "<application-information><file-segments><file-segment>TRMK</file-segment><action-keys>"
         "<action-key>AA</action-key>" +
         cases +
         "</action-keys></file-segments></application-information>"
         "</trademark-applications-daily>\n";
}

std::string statement(const std::string& type, const std::string& text) {
  return "<case-file-statement><type-code>" + type + "</type-code><text>" + text + "</text></case-file-statement>";
}

std::string classes(std::initializer_list<const char*> codes) {
  std::string out = "<classifications>";
  for (const char* c : codes)
    out += std::string(
               "<classification><international-code-total-no>1</international-code-total-no>"
               "<international-code>") +
           c + "</international-code></classification>";
  return out + "</classifications>";
}

const std::string ny = owner("10", "ACME LLC", "NY");

// Pulls from memory in pieces of `chunk` bytes.
byte_pull from(const std::string& bytes, std::size_t chunk = 8192) {
  // The lambda holds `bytes` by reference, so the string must outlive every call of the returned
  // pull; each caller here passes a string that lives until the read has finished. `at` is mutable
  // state inside the lambda that counts the bytes already handed over.
  return [&bytes, chunk, at = std::size_t{0}](char* buf, std::size_t size) mutable -> fw::result<std::size_t> {
    // The piece is the smallest of the reader's buffer, `chunk` and what is left. For example, 20
    // bytes with chunk 8 and a buffer of 8192 give 8, 8 and 4, then 0 on every later call.
    const std::size_t n = std::min({size, chunk, bytes.size() - at});
    std::copy_n(bytes.data() + at, n, buf);
    at += n;
    return n;
  };
}

// Reads with the lower-case state "ny" and the start day 20240105 unless told otherwise. The
// streamed message is built only when the expectation fails, so `r.error()` is touched only on a
// failed result. A failed read counts as a test failure and yields an empty list, so a table loop
// goes on to its next case.
std::vector<Trademark> kept(const std::string& xml, const char* state = "ny", const char* since = "20240105") {
  auto r = read_trademarks(from(xml), state, since);
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : std::vector<Trademark>{};
}

std::vector<std::string> serials(const std::vector<Trademark>& records) {
  std::vector<std::string> out;
  for (const auto& t : records) out.push_back(t.serial);
  return out;
}

// Appends `s` n times, so the result has n times its bytes. For example, a two-byte character 400
// times gives 800 bytes and 400 characters.
std::string utf8_repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- the reader and keep ----

TEST(TrademarkReader, KeepsFilingsSinceTheDateByAnOwnerInTheState) {
  // `owner` is checked only when something is kept, so cases that expect no record leave it empty.
  struct case_ {
    const char* name;
    std::string xml;
    std::vector<std::string> serials;
    const char* owner = "";  // of the first kept record
  } cases[] = {
      {"owner elsewhere", case_file("1", "20240106", owner("10", "CALI INC", "CA")), {}},
      {"applicant elsewhere, assignee here",
       case_file("1", "20240106", owner("10", "CALI INC", "CA") + owner("20", "EMPIRE CO", "NY")),
       {"1"},
       "EMPIRE CO"},
      {"applicant here preferred to an earlier owner here",
       case_file("1", "20240106", owner("30", "FIRST CO", "NY") + owner("11", "APPLICANT CO", "ny")),
       {"1"},
       "APPLICANT CO"},
      {"no applicant: the first owner here",
       case_file("1", "20240106", owner("20", "FIRST CO", "Ny") + owner("30", "SECOND CO", "NY")),
       {"1"},
       "FIRST CO"},
      {"filed the day before", case_file("1", "20240104", ny), {}},
      {"filed on the day", case_file("1", "20240105", ny), {"1"}, "ACME LLC"},
      {"no filing date", case_file("1", "", ny), {}},
      {"no serial", case_file("", "20240106", ny), {}},
      {"no owner", case_file("1", "20240106", ""), {}},
      {"several, in document order",
       case_file("3", "20240106", ny) + case_file("2", "20240101", ny) + case_file("1", "20240107", ny),
       {"3", "1"},
       "ACME LLC"},
  };
  // Every case is read as one daily document with state "ny". The owners are written "NY", "ny"
  // and "Ny", so these cases expect the state to match in any letter case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = kept(daily(c.xml));
    EXPECT_EQ(serials(records), c.serials);
    // Only the first kept record's owner is compared; in the several-records case every owner is
    // the same.
    if (!records.empty()) {
      EXPECT_EQ(records[0].owner, c.owner);
    }
  }
}

// The ordered_json dump checks both the key names and their order. The owner is the New York one,
// second in the document, not the California applicant before it. Its state written "ny" comes
// back "NY", while its city keeps the letter case it was written in.
TEST(TrademarkReader, RecordHasEveryFieldInOrder) {
  const std::string xml = daily(case_file(
      "97123456", "20240106", owner("10", "CALI INC", "CA") + owner("20", "Empire Studio LLC", "ny", "Albany"),
      statement("GS0351", "Photography services") + classes({"041", "035"})));
  // The classes come out in document order, "041" before "035", not sorted.
  const auto records = kept(xml);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json(records[0]).dump(),
            R"({"serial":"97123456","filingDate":"20240106","mark":"ACME","drawingCode":"4000",)"
            R"("owner":"Empire Studio LLC","entityType":"03","address":"1 MAIN ST","city":"Albany","state":"NY",)"
            R"("postcode":"12207","classes":["041","035"],"goods":"Photography services"})");
}

// Text as the files may write it, seen through the mark.
TEST(TrademarkReader, ReadsTextAsWritten) {
  // `header` replaces the default mark element, so only the mark changes between cases; serial,
  // date and owner always qualify the record.
  struct case_ {
    const char* name;
    const char* header;  // inside case-file-header, after the filing date
    const char* mark;
  } cases[] = {
      {"design only: no mark", "", ""},
      {"trimmed of blanks", "<mark-identification>\n\t ACME  CO \r\n</mark-identification>", "ACME  CO"},
      {"entities decoded", "<mark-identification>A &amp; B &#x263A; &lt;&#65;&gt;</mark-identification>",
       "A & B \xE2\x98\xBA <A>"},
      {"CDATA ignored", "<mark-identification><![CDATA[CDATA MARK]]></mark-identification>", ""},
      {"an entity we don't expand empties the text", "<mark-identification>ACME&nbsp;CO</mark-identification>", ""},
      {"text after a comment replaces the text before",
       "<mark-identification>FIRST<!-- note -->SECOND</mark-identification>", "SECOND"},
      {"a later element replaces an earlier one",
       "<mark-identification>FIRST</mark-identification><mark-identification>SECOND</mark-identification>", "SECOND"},
      {"blank text is no text",
       "<mark-identification>FIRST</mark-identification><mark-identification> </mark-identification>", "FIRST"},
      {"prefixed names are other names", "<tm:mark-identification xmlns:tm=\"urn:x\">PREFIXED</tm:mark-identification>",
       ""},
      {"deeper elements don't count", "<x><mark-identification>DEEP</mark-identification></x>", ""},
      {"a self-closing element leaves the stack alone",
       "<x/><y a=\"1/2\" /><mark-identification>AFTER EMPTY</mark-identification>", "AFTER EMPTY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = kept(daily(case_file("1", "20240106", ny, "", c.header)));
    // Every case must still yield exactly one record: unreadable mark text empties the mark but
    // never drops the application.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].mark, c.mark);
  }
}

TEST(TrademarkReader, GoodsAndClasses) {
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  // `extra` goes after the owners, so each case probes how statements and classifications are
  // found at that place.
  struct case_ {
    const char* name;
    std::string extra;  // after the owners
    std::string goods;
    std::vector<std::string> classes;
  } cases[] = {
      {"first GS statement only",
       "<case-file-statements>" + statement("D10000", "Description of the mark") + statement("GS0351", "First goods") +
           statement("GS0411", "Second goods") + "</case-file-statements>",
       "First goods",
       {}},
      {"type codes not starting GS", statement("G", "one letter") + statement("gs0351", "lower case"), "", {}},
      {"a new statement forgets the previous type",
       "<case-file-statement><type-code>GS0351</type-code></case-file-statement>"
       "<case-file-statement><text>No type of its own</text></case-file-statement>",
       "",
       {}},
      {"a self-closing statement leaves the type alone",
       "<case-file-statement><type-code>GS0351</type-code><case-file-statement/><text>Goods</text>"
       "</case-file-statement>",
       "Goods",
       {}},
      {"goods cut to 300 characters", statement("GS0351", utf8_repeat(e_acute, 400)), utf8_repeat(e_acute, 300), {}},
      {"classes without repeats, in order", classes({"041", "035", "041", "009", "035"}), "", {"041", "035", "009"}},
  };
  // The 300 limit counts characters, not bytes: 400 two-byte characters come back as 300
  // characters, 600 bytes, with no character cut in half.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = kept(daily(case_file("1", "20240106", ny, c.extra)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].goods, c.goods);
    EXPECT_EQ(records[0].classes, c.classes);
  }
}

// Each case checks which elements open or close an application and what its fields come from.
TEST(TrademarkReader, ApplicationBoundaries) {
  struct case_ {
    const char* name;
    std::string xml;
    std::vector<std::string> serials;
  } cases[] = {
      {"a self-closing case-file starts nothing", case_file("1", "20240106", ny, "<case-file/>"), {"1"}},
      {"a case-file inside another starts afresh",
       "<case-file><serial-number>OUTER</serial-number>" + case_file("INNER", "20240106", ny) + "</case-file>",
       {"INNER"}},
      {"a prefixed case-file is no application",
       "<tm:case-file xmlns:tm=\"urn:x\"><serial-number>1</serial-number><case-file-header><filing-date>20240106"
       "</filing-date></case-file-header><case-file-owners>" +
           ny + "</case-file-owners></tm:case-file>",
       {}},
      {"owner fields outside an owner are ignored",
       "<case-file><serial-number>1</serial-number><case-file-header><filing-date>20240106</filing-date>"
       "</case-file-header><state>NY</state></case-file>",
       {}},
  };
  // Only the kept serials are compared; owner and fields don't matter here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serials(kept(daily(c.xml))), c.serials);
  }
}

// Thirty applications, each with a multi-byte character, an entity, a self-closing case-file and a
// class. Read at the default piece size, they give the reference list, and each other piece size
// must give the same records field by field.
TEST(TrademarkReader, PiecesOfAnySizeReadAlike) {
  std::string cases;
  for (int i = 0; i < 30; ++i)
    cases += case_file(
        std::to_string(97000000 + i), "20240106", ny,
        statement("GS0351", utf8_repeat("Goods \xE2\x9C\x93 &amp; more ", 40)) + "<case-file />" + classes({"041"}));
  const std::string xml = daily(cases);
  const auto whole = kept(xml);
  ASSERT_EQ(whole.size(), 30u);
  // With piece size 1 every tag, entity and UTF-8 sequence is split. Size 7 puts the boundaries at
  // uneven places, and 4096 is still smaller than the document, so it too is read in several
  // pieces.
  for (std::size_t chunk : {1, 7, 4096}) {
    SCOPED_TRACE(chunk);
    // The state is given as "NY" here, while `kept` passed "ny"; both reads must agree.
    auto r = read_trademarks(from(xml, chunk), "NY", "20240105");
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
      EXPECT_EQ(nlohmann::ordered_json((*r)[i]), nlohmann::ordered_json(whole[i]));
  }
}

TEST(TrademarkReader, MalformedDocumentsFailWhole) {
  struct case_ {
    const char* name;
    std::string xml;
    // An empty `why` is found at position 0 of any text, so for those cases only the common start
    // of the message is checked.
    const char* why;  // the parser's words, after the common start
  } cases[] = {
      {"closing tag doesn't match", daily(case_file("1", "20240106", ny) + "<case-file><a></b></case-file>"),
       "Opening and ending tag mismatch"},
      {"cut short", daily(case_file("1", "20240106", ny)).substr(0, 400), ""},
      {"not XML at all", "PK\x03\x04 binary", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_trademarks(from(c.xml), "NY", "20240105");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Couldn't read the USPTO file: ")) << r.error().text;
    EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
  }
  // Input with no bytes at all is no failure: the read succeeds and keeps nothing.
  auto empty = read_trademarks(from(""), "NY", "20240105");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Nothing outside the document is ever read: no external entity, no DTD, no network.
TEST(TrademarkReader, NeverReadsOutsideTheDocument) {
  // The process id in the name keeps test runs on one machine from sharing the file. If its
  // contents were ever read, they would show up in the mark.
  const auto secret = std::filesystem::temp_directory_path() / ("tm-secret-" + std::to_string(::getpid()));
  std::ofstream(secret) << "LEAKED-SECRET";
  http_server dtd_host([](exchange& ex) { ex.respond({200, "OK", {}, "<!ENTITY remote \"LEAKED-REMOTE\">"}); });
  // `&ext;` is the name each prolog below tries to define, from a file, from the network or
  // inline.
  const std::string mark = "<mark-identification>ACME &ext;</mark-identification>";

  struct case_ {
    const char* name;
    std::string prolog;
  } cases[] = {
      {"external entity from a file",
       "<!DOCTYPE trademark-applications-daily [<!ENTITY ext SYSTEM \"file://" + secret.string() + "\">]>"},
      {"external entity from the network",
       "<!DOCTYPE trademark-applications-daily [<!ENTITY ext SYSTEM \"" + dtd_host.url("/ext") + "\">]>"},
      {"external DTD", "<!DOCTYPE trademark-applications-daily SYSTEM \"" + dtd_host.url("/x.dtd") + "\">"},
      {"external parameter entity",
       "<!DOCTYPE trademark-applications-daily [<!ENTITY % p SYSTEM \"" + dtd_host.url("/p") + "\"> %p;]>"},
      {"internal entity", "<!DOCTYPE trademark-applications-daily [<!ENTITY ext \"INTERNAL\">]>"},
  };
  // An entity is never expanded, so its reference makes the text count as empty.
  const auto nothing_came_in = [](const fw::result<std::vector<Trademark>>& r) {
    // An ASSERT inside the lambda returns only from the lambda, so the loop still runs the
    // remaining cases.
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].mark, "");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nothing_came_in(read_trademarks(from(daily(case_file("1", "20240106", ny, "", mark), c.prolog)), "NY", "20240105"));
  }
  // No case, not even the external DTD or parameter entity, sent a request to the server.
  EXPECT_TRUE(dtd_host.requests().empty());
  std::filesystem::remove(secret);

  // Billion laughs: nothing is expanded, so nothing grows.
  std::string laughs = "<!DOCTYPE trademark-applications-daily [<!ENTITY lol0 \"lol\">";
  // Each of lol1 to lol9 holds ten references to the one before it, so lol9 would grow to 10^9
  // copies of "lol" if expanded. It is used both in an attribute and in the mark.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  nothing_came_in(read_trademarks(
      from(daily(
          case_file("1", "20240106", ny, "", "<x a=\"&lol9;\"/><mark-identification>&lol9;</mark-identification>"),
          laughs)),
      "NY", "20240105"));
}

// ---- where the key may go ----

TEST(TrademarkKey, OnlyToThePortalsOwnOriginAndNeverAfterADowngrade) {
  // The first hop of each case is the address first asked for; its origin is the one the key
  // belongs to.
  const std::string portal = "https://api.uspto.gov/api/v1/datasets/products/files/TRTDXFAP/apc240105.zip";
  struct case_ {
    const char* name;
    std::vector<std::string> hops;
    bool allowed;
  } cases[] = {
      {"the portal itself", {portal}, true},
      {"another path on the portal", {portal, "https://api.uspto.gov/files/x.zip"}, true},
      {"same origin written differently", {portal, "HTTPS://API.USPTO.GOV:443/files/x.zip"}, true},
      {"another host", {portal, "https://cdn.example.com/x.zip"}, false},
      {"a host that only starts alike", {portal, "https://api.uspto.gov.example.com/x.zip"}, false},
      {"another port", {portal, "https://api.uspto.gov:8443/x.zip"}, false},
      {"plain http on the portal's host", {portal, "http://api.uspto.gov/x.zip"}, false},
      {"back to https after a downgrade", {portal, "http://api.uspto.gov/x.zip", "https://api.uspto.gov/x.zip"}, false},
      {"back home through another host", {portal, "https://cdn.example.com/x", "https://api.uspto.gov/x.zip"}, true},
      {"an http portal", {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b"}, true},
  };
  // Going by the cases, `key_allowed` compares scheme, host and port. It ignores letter case and
  // an explicit default port, forbids the key for the rest of the chain after any hop to plain
  // http from an https start, and allows it again when the chain returns to the start's origin
  // through another host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_allowed(c.hops), c.allowed);
  }
}

// ---- the command against a loopback portal ----

// A ZIP archive holding `entries` (name, content) in that order.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The return values of the libzip calls are not checked; any failure shows as a wrong archive in
  // the test using it.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The extra reference keeps `out` alive after zip_close, which writes the archive into it and
  // releases its own reference, so the written bytes can still be read back.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // With a zero free flag the buffer is not copied, so `content` must live until zip_close; the
    // `entries` vector does.
    zip_source_t* s = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  zip_stat_t st;
  zip_source_open(out);
  zip_source_stat(out, &st);
  // The size comes from the stat of the finished buffer, so `bytes` holds exactly the written
  // archive.
  std::string bytes(st.size, '\0');
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  // This drops the reference taken by zip_source_keep, the last one left.
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// The archive with its first entry's checksum changed, in its local header and its central
// directory alike: the entry inflates, then fails its check at the end.
std::string with_wrong_crc(std::string archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The source reads the caller's copy in place without owning it; zip_discard closes the archive
  // without writing, before the copy is edited.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* reading = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_stat_t st;
  // Only entry 0's stat is read, so only the first entry's checksum is changed.
  zip_stat_index(reading, 0, 0, &st);
  zip_discard(reading);
  zip_error_fini(&error);
  // Both four-byte strings are built lowest byte first, as the archive stores the CRC. Every byte
  // of the mask is nonzero, so each of the four bytes of `wrong` differs from `crc`.
  std::string crc, wrong;
  for (int i = 0; i < 4; ++i) {
    crc += static_cast<char>((st.crc >> (8 * i)) & 0xFF);
    wrong += static_cast<char>(((st.crc ^ 0x5A5A5A5A) >> (8 * i)) & 0xFF);
  }
  // Every occurrence is replaced, at least those in the local header and in the central directory.
  // Any other place where the same four bytes appear is changed too. The next search starts past
  // the replaced span.
  for (auto at = archive.find(crc); at != std::string::npos; at = archive.find(crc, at + 4))
    archive.replace(at, 4, wrong);
  return archive;
}

// The path the portal is asked for when the day is 240105, on whatever base `use` has set.
const std::string day_file = "/api/v1/datasets/products/files/TRTDXFAP/apc240105.zip";
constexpr const char* test_key = "test-key-7d1f";

class TrademarksDay : public testing::Test {
 protected:
  // The environment variable keeps requests to the loopback servers from going through any proxy
  // the machine has set.
  static void SetUpTestSuite() { ::setenv("no_proxy", "127.0.0.1,localhost", 1); }
  // Every test of this suite stores the same key.
  vistrel::test::keyring_hold keyring_{{"uspto_api_key"}};
  void SetUp() override { ASSERT_TRUE(secrets::secret_set("uspto_api_key", test_key)); }
  // Clears the base that `use` set, so it doesn't carry over into later tests.
  void TearDown() override { set_uspto_api_base(""); }

  void use(const http_server& portal) { set_uspto_api_base("http://127.0.0.1:" + std::to_string(portal.port())); }

  // Lower-case "ny" again, with the start day the same as the file's day.
  static auto day() { return uspto_trademarks_day("240105", "ny", "20240105"); }
};

// readme.txt holds valid XML but is not read, while the upper-case .XML entry inside a folder is.
// Serial 2 is left out by its filing date, not by its entry.
TEST_F(TrademarksDay, ReadsEveryXmlEntryInArchiveOrder) {
  const std::string archive = zip_of({
      {"apc240105-01.xml", daily(case_file("1", "20240106", ny) + case_file("2", "20240101", ny))},
      {"readme.txt", daily(case_file("9", "20240106", ny))},
      {"part/APC240105-02.XML", daily(case_file("3", "20240106", ny))},
  });
  http_server portal([&](exchange& ex) { ex.respond({200, "OK", {}, archive}); });
  use(portal);

  // The result has two levels: the outer one fails on errors, and the inner optional is empty when
  // there is no file for the day.
  auto r = day();
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(serials(**r), (std::vector<std::string>{"1", "3"}));

  // Exactly one request, a GET of the day's path, carrying the stored key and the app's
  // User-Agent.
  const auto seen = portal.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, day_file);
  EXPECT_EQ(seen[0].header("x-api-key"), test_key);
  EXPECT_EQ(seen[0].header("User-Agent"), "VISTREL/1.0");
}

TEST_F(TrademarksDay, AnswersByStatusAndBody) {
  const std::string good = daily(case_file("1", "20240106", ny));
  struct case_ {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // the whole text, or its start when it ends with ": "
    // `null` marks the one success that has no file at all; every other success is an empty list.
    bool null = false;
  } cases[] = {
      {"401", 401, "",
       "The USPTO rejected the API key. Check it in Settings → Integrations, and that your USPTO "
       "profile is complete."},
      {"403", 403, "",
       "The USPTO rejected the API key. Check it in Settings → Integrations, and that your USPTO "
       "profile is complete."},
      {"404: no file that day", 404, "Not Found", std::nullopt, true},
      {"429", 429, "", "The USPTO is rate-limiting requests. Try again in a few minutes."},
      {"500", 500, "", "USPTO download failed (500)."},
      {"400", 400, "", "USPTO download failed (400)."},
      {"not a zip", 200, "<html>maintenance</html>", "Bad zip from USPTO: Not a zip archive"},
      {"a damaged entry", 200, with_wrong_crc(zip_of({{"a.xml", good}})), "Bad zip from USPTO: CRC error"},
      {"a malformed entry fails the day, earlier entries too", 200,
       zip_of({{"a.xml", good}, {"b.xml", daily("<case-file>")}}), "Couldn't read the USPTO file: "},
      {"an empty archive", 200, zip_of({}), std::nullopt},
  };
  // The handler reads `status` and `body` by reference, so setting them before each call changes
  // the next answer of the one server.
  std::string body;
  int status = 200;
  http_server portal([&](exchange& ex) { ex.respond({status, "X", {}, body}); });
  use(portal);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    body = c.body;
    auto r = day();
    if (c.error) {
      ASSERT_FALSE(r);
      // Texts ending in ": " are compared as a start, because the parser's own words follow them.
      if (c.error->ends_with(": "))
        EXPECT_TRUE(r.error().text.starts_with(*c.error)) << r.error().text;
      else
        EXPECT_EQ(r.error().text, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->has_value(), !c.null);
      // The empty archive succeeds with a list and no records, unlike 404, which gives no list.
      if (r->has_value()) {
        EXPECT_TRUE((*r)->empty());
      }
    }
  }
}

TEST_F(TrademarksDay, KeyAndArgumentsAreCheckedBeforeAnyRequest) {
  keyring_.alone("uspto_api_key");
  http_server portal([](exchange& ex) { ex.respond({404, "Not Found", {}, ""}); });
  use(portal);
  struct case_ {
    const char* name;
    std::optional<std::string> key;  // nullopt: no entry
    const char* day;
    const char* state;
    const char* since;
    const char* error;
  } cases[] = {
      {"no key", std::nullopt, "240105", "NY", "20240105", "Add your USPTO API key in Settings → Integrations first."},
      {"blank key", " \n", "240105", "NY", "20240105", "Add your USPTO API key in Settings → Integrations first."},
      {"key with a line break", "abc\r\nX-Injected: 1", "240105", "NY", "20240105",
       "The USPTO API key holds line breaks or other control characters. Enter it again in Settings → Integrations."},
      {"day too short", test_key, "24015", "NY", "20240105", "The day must be six digits (YYMMDD)."},
      {"day with a path", test_key, "../../x", "NY", "20240105", "The day must be six digits (YYMMDD)."},
      {"day with a query", test_key, "2401?x", "NY", "20240105", "The day must be six digits (YYMMDD)."},
      {"state of one letter", test_key, "240105", "N", "20240105", "The state must be a two-letter code, like NY."},
      {"state with a digit", test_key, "240105", "N1", "20240105", "The state must be a two-letter code, like NY."},
      {"since too long", test_key, "240105", "NY", "202401050", "The start date must be eight digits (YYYYMMDD)."},
      {"since with dashes", test_key, "240105", "NY", "2024-01-05", "The start date must be eight digits (YYYYMMDD)."},
  };
  // Each case first stores its key, or removes the entry, then calls with its own day, state and
  // start date. The argument cases use the valid test key, so only the argument can be at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key)
      ASSERT_TRUE(secrets::secret_set("uspto_api_key", *c.key));
    else
      ASSERT_TRUE(secrets::secret_delete("uspto_api_key"));
    auto r = uspto_trademarks_day(c.day, c.state, c.since);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(portal.requests().empty());

  // Blanks a paste brings along are not part of the key.
  ASSERT_TRUE(secrets::secret_set("uspto_api_key", std::string(test_key) + "\n"));
  // This succeeds because the 404 answer means no file, not an error.
  ASSERT_TRUE(day());
  ASSERT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(portal.requests()[0].header("x-api-key"), test_key);
}

TEST_F(TrademarksDay, RedirectsCarryTheKeyOnlyToThePortal) {
  const std::string archive = zip_of({{"a.xml", daily(case_file("1", "20240106", ny))}});
  http_server elsewhere([&](exchange& ex) { ex.respond({200, "OK", {}, archive}); });
  std::string location;
  int status = 302;
  // Only the day's path is redirected; any other path on the portal serves the archive, so
  // redirects that stay on the portal end there.
  http_server portal([&](exchange& ex) {
    if (ex.request.target == day_file)
      ex.respond({status, "Moved", {{"Location", location}}, ""});
    else
      ex.respond({200, "OK", {}, archive});
  });
  use(portal);
  const std::string port = std::to_string(portal.port());

  struct case_ {
    const char* name;
    int status;
    std::string location;
    const http_server* lands;  // the server that serves the file
    bool key_there;
  } cases[] = {
      {"302 to another server", 302, elsewhere.url("/bucket/apc240105.zip?sig=1"), &elsewhere, false},
      {"307 to the same host by another name", 307, "http://localhost:" + port + "/files/apc240105.zip", &portal,
       false},
      {"relative, on the portal", 301, "/files/apc240105.zip", &portal, true},
      {"absolute, on the portal", 308, portal.url("/files/apc240105.zip"), &portal, true},
  };
  // The servers are shared by all cases, so `before` makes each request count relative to that
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    location = c.location;
    const std::size_t before = c.lands->requests().size();
    auto r = day();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->size(), 1u);
    const auto seen = c.lands->requests();
    // Landing on the portal takes two requests there, the first and the redirected one; the other
    // server sees only one.
    ASSERT_EQ(seen.size(), before + (c.lands == &portal ? 2 : 1));
    EXPECT_EQ(seen.back().header("x-api-key").has_value(), c.key_there);
    EXPECT_EQ(seen.back().header("User-Agent"), "VISTREL/1.0");
  }
  // The very first request of the test went to the portal and carried the key.
  EXPECT_EQ(portal.requests().front().header("x-api-key"), test_key);

  // Loops end, and only web addresses are followed.
  http_server looping([](exchange& ex) { ex.respond({302, "Found", {{"Location", ex.request.target}}, ""}); });
  use(looping);
  auto loop = day();
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text, "Too many redirects.");
  EXPECT_EQ(looping.requests().size(), 6u);

  // `status` still holds the last case's 308, so the portal now redirects the day's path to an ftp
  // address.
  use(portal);
  location = "ftp://127.0.0.1/apc240105.zip";
  auto ftp = day();
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text, "Only web addresses (http or https) can be fetched.");
}

TEST_F(TrademarksDay, TransportFailuresNeverShowTheAddressOrKey) {
  // Nothing answers on this port. The expected text is the whole message, so it names neither the
  // address nor the key.
  set_uspto_api_base("http://127.0.0.1:" + std::to_string(loopback::closed_port()));
  auto r = day();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't connect to the server.");
}

// Closing the app ends a download the portal holds, rather than its three-minute limit.
TEST_F(TrademarksDay, AStopEndsADownloadThePortalHolds) {
  fw::stop_signal stop;
  // The handler raises the stop as soon as the request arrives, then keeps the exchange open
  // without answering.
  http_server portal([&](exchange& ex) {
    stop.request();
    ex.hold();
  });
  use(portal);
  // The scope ties the signal to the download for as long as it lives, so the raised stop ends the
  // wait with the stopped text as its error.
  const fw::stop_scope scope(stop);
  auto r = day();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fw::stopped_text);
}

}  // namespace
}  // namespace vistrel::leads
