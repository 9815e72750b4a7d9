// The inbox: messages as records (no server needed), the three commands against the dovecot
// peers (VISTREL_MAIL_PEERS), and scripted TLS servers for what dovecot never does: stall, claim
// a 4 GB message, or answer out of order.

#include "inbox/inbox.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovecot_peer.hpp"
#include "imap_fake.hpp"
#include "keyring_hold.hpp"
#include "loopback_http.hpp"
#include "peak_memory.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::inbox {
namespace {

using namespace std::chrono_literals;
using dovecot_peer::crlf;
using imap_fake::greet_and_login;
using conn = imap_fake::server::conn;

// ---- messages as records ----

InboxMessage message(const std::string& source, std::uint32_t uid = 1, std::uint32_t uid_validity = 1) {
  const mime_parser parser;
  // crlf turns each source's plain \n line endings into CRLF before parsing, so the test sources
  // can be written with \n. The uid and uid_validity pass straight into the record and reappear in
  // fallback ids such as uid-7-42.
  auto m = to_message(parser, uid, crlf(source), uid_validity);
  // A parse failure is only an EXPECT, so the calling test carries on. The next line then hands
  // back an empty InboxMessage, whose blank fields make the caller's own checks fail visibly
  // instead of dereferencing nothing.
  EXPECT_TRUE(m) << source;
  return m ? *m : InboxMessage{};
}

// One reply that exercises most header fields at once: encoded words in two charsets, group syntax
// in To and Cc, a numeric half-hour zone, a padded Message-ID, a folded References, and a
// quoted-printable Latin-1 body.
TEST(InboxMessage, FieldsOfAReply) {
  const InboxMessage m = message(
      "From: =?UTF-8?Q?Ren=C3=A9e_Dupont?= <Renee.Dupont@Example.COM>\n"
      "To: Me <me@studio.test>, Team: Ann <Ann@Client.test>, bob@client.test;\n"
      "Cc: \"Carl, Jr.\" <CARL@client.test>, Undisclosed-recipients:;\n"
      "Subject: =?ISO-8859-1?Q?Re:_S=E9ance_photo?= =?UTF-8?B?IOKckw==?=\n"
      "Date: Tue, 3 Mar 2026 10:15:30 -0530\n"
      "Message-ID:  <AbC.Def@Mail.Example.COM> \n"
      "In-Reply-To: <Pitch-1@Studio.TEST>\n"
      "References: <first@studio.test>\n <Pitch-1@Studio.TEST>\n"
      "Content-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "Bonjour, la s=E9ance est confirm=E9e.\n",
      42, 7);
  EXPECT_EQ(m.uid, 42u);
  // The Message-ID keeps its original case and loses only the angle brackets and surrounding
  // spaces. The In-Reply-To ids below are lowercased instead.
  EXPECT_EQ(m.messageId, "AbC.Def@Mail.Example.COM");
  // The whole sender address is lowercased, local part included. The decoded display name keeps
  // its case.
  EXPECT_EQ(m.fromEmail, "renee.dupont@example.com");
  EXPECT_EQ(m.fromName, "Renée Dupont");
  EXPECT_EQ(m.subject, "Re: Séance photo ✓");
  // The -0530 zone is written as -05:30 in RFC 3339 form. The wall-clock time 10:15:30 is kept as
  // sent, not shifted to UTC.
  EXPECT_EQ(m.date, "2026-03-03T10:15:30-05:30");
  // In-Reply-To comes first, then each References id in order, all normalized by norm_id. The
  // pitch-1 id appears twice, so the list is not deduplicated.
  EXPECT_EQ(m.inReplyTo, (std::vector<std::string>{"pitch-1@studio.test", "first@studio.test", "pitch-1@studio.test"}));
  EXPECT_FALSE(m.autoSubmitted);
  EXPECT_FALSE(m.isBounce);
  // The quoted-printable Latin-1 body comes back as UTF-8, and its CRLF line ending is kept.
  EXPECT_EQ(m.text, "Bonjour, la séance est confirmée.\r\n");
  // raw is filled only for bounces, so an ordinary reply leaves it empty.
  EXPECT_EQ(m.raw, "");
  // Four others, in header order. The group label Team is dropped but its members are kept. The
  // empty Undisclosed-recipients group adds nothing, and the sender is not listed.
  ASSERT_EQ(m.others.size(), 4u);
  EXPECT_EQ(m.others[0].email, "me@studio.test");
  // Ann's address is lowercased, and her name is taken from inside the group.
  EXPECT_EQ(m.others[1].email, "ann@client.test");
  EXPECT_EQ(m.others[1].name, "Ann");
  EXPECT_EQ(m.others[2].email, "bob@client.test");
  EXPECT_EQ(m.others[3].email, "carl@client.test");
  // The comma inside the quoted name does not split the Cc entry.
  EXPECT_EQ(m.others[3].name, "Carl, Jr.");
}

TEST(InboxMessage, MessageIdsAndDates) {
  // With no Message-ID, the id falls back to uid-<uidValidity>-<uid>. Here validity 7 and uid 42
  // give uid-7-42.
  EXPECT_EQ(message("From: a@b.test\n\nx", 42, 7).messageId, "uid-7-42");
  // An empty <> counts as no Message-ID at all, so the same fallback applies.
  EXPECT_EQ(message("From: a@b.test\nMessage-ID: <>\n\nx", 42, 7).messageId, "uid-7-42");
  // Both layers of doubled brackets are stripped, and the case of Odd is kept.
  EXPECT_EQ(message("From: a@b.test\nMessage-ID: <<Odd>>\n\nx").messageId, "Odd");
  struct case_ {
    const char* date;
    const char* rfc3339;
  } dates[] = {
      {"Tue, 3 Mar 2026 10:15:30 +0000", "2026-03-03T10:15:30Z"},
      {"3 Mar 2026 23:59:01 +0100", "2026-03-03T23:59:01+01:00"},
      {"Tue, 03 Mar 2026 08:00:00 -0000", "2026-03-03T08:00:00Z"},
      {"3 Mar 2026 10:00:00 EST", "2026-03-03T10:00:00-05:00"},
      {"next Tuesday", ""},
      {nullptr, ""},
  };
  // Each row becomes a Date header, or no header at all for the null row. An unreadable date and a
  // missing one both give "". -0000 is written Z like +0000, and the EST name becomes -05:00.
  for (const auto& c : dates) {
    const std::string header = c.date ? std::string("Date: ") + c.date + "\n" : "";
    EXPECT_EQ(message("From: a@b.test\n" + header + "\nx").date, c.rfc3339) << (c.date ? c.date : "(no date)");
  }
}

TEST(InboxMessage, AutoSubmittedRules) {
  struct case_ {
    const char* headers;
    bool automatic;
  } cases[] = {
      {"", false},
      {"Auto-Submitted: No\n", false},
      {"Auto-Submitted: auto-replied\n", true},
      {"Auto-Submitted: auto-generated\n", true},
      {"Auto-Submitted: no\nX-Autoreply: yes\n", true},
      {"X-Autorespond: on\n", true},
      {"Auto-Submitted: auto-replied\nAuto-Submitted: NO\n", false},
      {"Auto-Submitted:\n", false},
  };
  // The rows pin these rules: an Auto-Submitted value of no, in any case, is not automatic, and an
  // empty value isn't either. An X-Autoreply or X-Autorespond header marks the mail automatic even
  // beside Auto-Submitted: no. An auto-replied followed by a second header of NO reads as not
  // automatic.
  for (const auto& c : cases)
    EXPECT_EQ(message(std::string("From: a@b.test\n") + c.headers + "\nx").autoSubmitted, c.automatic) << c.headers;
}

TEST(InboxMessage, FirstTextBody) {
  // The cases cover these rules. Plain text wins over HTML in an alternative. HTML alone is turned
  // into text, with head, style, script and comments dropped and entities decoded. Blockquote
  // lines gain one > per level. A text part marked as an attachment is skipped. Non-text mail
  // gives "". Unlabelled non-UTF-8 bytes are read as Windows-1252.
  struct case_ {
    const char* name;
    std::string source;
    std::string text;
  } cases[] = {
      {"plain beside HTML",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>Rich</p>\n--b\n"
       "Content-Type: text/plain\n\nPlain\n--b--\n",
       "Plain"},
      {"HTML only",
       "Content-Type: text/html; charset=utf-8\n\n<html><head><title>T</title><style>p{x}</style></head><body>"
       "<script>alert(1)</script><h1>Hi&nbsp;there</h1><p>Caf&eacute; &amp; <b>cr&egrave;me</b> &#233;&#x2713;</p>"
       "<div>line<br>break</div><!-- hidden --></body></html>",
       "Hi there\n\nCafé & crème é✓\n\nline\nbreak"},
      {"HTML only, answering a quoted mail: the quote's lines marked as a plain part marks them",
       "Content-Type: text/html; charset=utf-8\n\n<div>Tuesday works.</div><div class=\"gmail_quote\"><div>On Mon, "
       "Jan 5, 2026 at 10:00 AM Ana &lt;ana@x.test&gt; wrote:</div><blockquote type=\"cite\"><div>Could we meet?</div>"
       "<div>Best,<br>Ana</div><BLOCKQUOTE><p>Earlier</p></BLOCKQUOTE></blockquote></div><p>Sent from my phone</p>",
       "Tuesday works.\nOn Mon, Jan 5, 2026 at 10:00 AM Ana <ana@x.test> wrote:\n> Could we meet?\n> Best,\n> Ana\n"
       "\n> > Earlier\n\nSent from my phone"},
      {"an attached text file is not the body",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
       "filename=a.txt\n\nfile\n--b\nContent-Type: text/plain\n\nBody\n--b--\n",
       "Body"},
      {"no text at all", "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n", ""},
      {"unlabelled Windows-1252", "Content-Type: text/plain\n\nso \x93quoted\x94 \xe9t\xe9", "so \u201Cquoted\u201D été"},
      {"an unknown charset keeps valid UTF-8", "Content-Type: text/plain; charset=x-nonsense\n\nd\xc3\xa9j\xc3\xa0", "déjà"},
      {"base64 UTF-8", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nw6lsw6h2ZQ==\n", "élève"},
  };
  // SCOPED_TRACE names the failing row in gtest's output, since all rows share one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = message("From: a@b.test\n" + c.source).text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Trailing CR and LF were trimmed just above, so each expected text is written without its
    // final line ending.
    EXPECT_EQ(text, c.text);
  }
}

// Mail as real senders write it, read as Python's email package and other RFC readers read it.
TEST(InboxMessage, WhatRealSendersWrite) {
  // field is a pointer to a member, so each row names which string of the record it checks: text,
  // date, subject or fromName.
  struct case_ {
    const char* name;
    std::string source;
    std::string InboxMessage::*field;
    std::string expected;
  } cases[] = {
      {"a Content-Type of text with no subtype is text/plain, its charset kept",
       "From: a@b.test\nContent-Type: text; charset=koi8-r\nContent-Transfer-Encoding: 8bit\n\n"
       "\xf0\xd2\xc9\xd7\xc5\xd4\n",
       &InboxMessage::text, "Привет"},
      {"no blank line after the header: the first body line is still the body's",
       "From: a@b.test\nSubject: s\nHello there\nNote: this stays in the body\n\nBye\n", &InboxMessage::text,
       "Hello there\r\nNote: this stays in the body\r\n\r\nBye"},
      {"no blank line after a part's header",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=foo\n\n--foo\nContent-Type: text/plain\nbar\n\n"
       "--foo\nContent-Type: text/html\n<p>baz</p>\n\n--foo--\n",
       &InboxMessage::text, "bar"},
      {"a part whose first line is already the body",
       "From: a@b.test\nContent-Type: multipart/mixed; boundary=foo\n\n--foo\nbar\n--foo--\n", &InboxMessage::text,
       "bar"},
      {"a zone written against the time", "From: a@b.test\nDate: 01 Jan 2001 00:01+0000\n\nx", &InboxMessage::date,
       "2001-01-01T00:01:00Z"},
      {"a zone written against a time with seconds", "From: a@b.test\nDate: Mon, 1 Jan 2001 00:01:07-0130\n\nx",
       &InboxMessage::date, "2001-01-01T00:01:07-01:30"},
      {"a UTF-8 character split across two Base64 words",
       "From: a@b.test\nSubject: =?UTF-8?B?Q2Fmww==?=\n =?UTF-8?B?qSBjcsOobWU=?=\n\nx", &InboxMessage::subject,
       "Café crème"},
      {"halves in unpadded Base64",
       "From: a@b.test\nSubject: =?UTF-8?B?Q2Fmw?= =?UTF-8?B?6kgY3LDqG1l?=\n\nx", &InboxMessage::subject,
       "Café crème"},
      {"split across words of one charset among others",
       "From: a@b.test\nSubject: Re: =?iso-8859-1?q?d=E9j=E0?= =?utf-8?b?IM6x?= =?UTF-8?B?zg==?= =?utf-8?Q?=B2_?= "
       "ok\n\nx",
       &InboxMessage::subject, "Re: déjà αβ  ok"},
      {"a display name split the same way", "From: =?UTF-8?B?UmVuww==?= =?UTF-8?B?qQ==?= <r@b.test>\n\nx",
       &InboxMessage::fromName, "René"},
      {"the empty address of a bounce keeps its name", "From: MAILER DAEMON <>\n\nx", &InboxMessage::fromName,
       "MAILER DAEMON"},
      {"... a quoted one too", "From: \"Mail Delivery System\" <>\n\nx", &InboxMessage::fromName,
       "Mail Delivery System"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InboxMessage m = message(c.source);
    // m.*c.field reads the member the row points at. The copy is trimmed of trailing CR and LF
    // just as in FirstTextBody.
    std::string value = m.*c.field;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    EXPECT_EQ(value, c.expected);
  }
  // The bounce's empty <> address gives an empty fromEmail, while its display name is kept, as the
  // last two rows show.
  EXPECT_EQ(message("From: MAILER DAEMON <>\n\nx").fromEmail, "");
}

TEST(InboxMessage, TextAndRawAreBounded) {
  // 9000 two-byte characters: the text keeps 8000 characters (16000 bytes), never half of one.
  std::string body;
  // 9000 copies of a two-byte character make 18000 bytes. That is over the limit by 1000
  // characters, or 2000 bytes.
  for (int i = 0; i < 9000; ++i) body += "\xc3\xa9";
  const InboxMessage long_text = message("From: a@b.test\nContent-Type: text/plain; charset=utf-8\n\n" + body);
  // The body is well-formed UTF-8 and the cut falls between characters. So the kept text equals
  // the first 16000 bytes exactly, with no replacement character added.
  EXPECT_EQ(long_text.text, body.substr(0, 16000));
  EXPECT_EQ(long_text.raw, "");

  // A bounce carries its source; the first 40000 bytes end inside a two-byte character here.
  const std::string head = crlf("From: MAILER-DAEMON@mx.test\nSubject: Undelivered\n\n");
  // head plus filler is 39999 bytes, so the é's lead byte sits at offset 39999, the last byte
  // under the 40000 cap, and its second byte falls just outside.
  std::string source = head + std::string(40000 - head.size() - 1, 'x') + "\xc3\xa9 tail";
  const mime_parser parser;
  // to_message is called directly rather than through message(), so the source is not rewritten
  // and the byte offsets above still hold.
  const auto bounce = to_message(parser, 3, source, 1);
  ASSERT_TRUE(bounce);
  EXPECT_TRUE(bounce->isBounce);
  // raw keeps the 39999 whole bytes. The dangling lead byte becomes the three-byte UTF-8
  // replacement character, so raw is 40002 bytes long and still valid UTF-8.
  EXPECT_EQ(bounce->raw, source.substr(0, 39999) + "\xEF\xBF\xBD");
}

TEST(InboxMessage, DeliveryReports) {
  const std::string report = crlf(
      "From: Mail Delivery System <noreply@mx.test>\n"
      "Subject: Delivery Status Notification (Failure)\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=r\n\n"
      "--r\nContent-Type: text/plain\n\nYour message to lead@gone.test couldn't be delivered.\n"
      "--r\nContent-Type: message/delivery-status\n\nFinal-Recipient: rfc822; lead@gone.test\nStatus: 5.1.1\n"
      "--r\nContent-Type: message/rfc822\n\nFrom: me@studio.test\nMessage-ID: <pitch-9@studio.test>\n\nHello\n--r--\n");
  const mime_parser parser;
  const auto m = to_message(parser, 5, report, 1);
  ASSERT_TRUE(m);
  // This report counts as a bounce. Its raw is the whole source, being far under the cap. Its text
  // is the first text/plain part, not the delivery-status part or the enclosed original.
  EXPECT_TRUE(m->isBounce);
  EXPECT_EQ(m->raw, report);
  EXPECT_EQ(m->text, "Your message to lead@gone.test couldn't be delivered.");
  // A postmaster local part counts as a bounce in any case. A local part that merely starts with
  // postmaster does not.
  EXPECT_TRUE(message("From: Postmaster@mx.test\n\nbounced").isBounce);
  EXPECT_FALSE(message("From: postmaster.fan@mx.test\n\nhi").isBounce);
}

TEST(InboxMessage, UnreadableSourceGivesNothing) {
  const mime_parser parser;
  // An empty or unreadable source yields no record at all, rather than a record with empty fields.
  EXPECT_FALSE(to_message(parser, 1, "", 1));
  EXPECT_FALSE(to_message(parser, 1, "\x01\x02 not a message", 1));
}

TEST(InboxMessage, IdsAndHeaderLists) {
  struct case_ {
    const char* id;
    const char* normal;
  } ids[] = {
      {"  <AbC@Example.COM>  ", "abc@example.com"},
      {"<<x@y>>", "x@y"},
      {"plain@id", "plain@id"},
      {"<", ""},
      {"\t<Ünï@X>\n", "ünï@x"},
  };
  // norm_id trims spaces, tabs and newlines, strips one or two layers of brackets, and lowercases,
  // including non-ASCII letters. A lone < leaves "".
  for (const auto& c : ids) EXPECT_EQ(norm_id(c.id), c.normal) << c.id;
  // text_list flattens a header_value of a single string or a list of strings into a vector. An
  // empty header_value gives an empty vector.
  EXPECT_EQ(text_list(header_value{std::string("a")}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(text_list(header_value{std::vector<std::string>{"a", "b"}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(text_list(header_value{}).empty());
}

TEST(InboxRecords, JsonKeysInDeclaredOrder) {
  InboxResult r{7, 42, 1, {InboxMessage{}}};
  r.messages[0].others.push_back({"a@b.test", "A"});
  // ordered_json keeps insertion order, so the dump shows the fields in the order the conversion
  // writes them. Empty strings, empty lists and false are all written out, not omitted.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"uidValidity":7,"lastUid":42,"scanned":1,"messages":[{"uid":0,"messageId":"","fromEmail":"",)"
            R"("fromName":"","subject":"","date":"","inReplyTo":[],"autoSubmitted":false,"isBounce":false,)"
            R"("text":"","raw":"","others":[{"email":"a@b.test","name":"A"}]}]})");
  EXPECT_EQ(nlohmann::ordered_json(WatchState{"offline", "why"}).dump(), R"({"state":"offline","detail":"why"})");

  // A port in range is read as a number.
  EXPECT_EQ(nlohmann::json::parse(R"({"host":"h","port":993,"username":"u"})").get<ImapConfig>().port, 993);
  // A port above 65535 or below 0, a missing port, and an object with none of the config's keys
  // all throw from get<ImapConfig>, rather than yielding a half-filled config.
  for (const char* bad : {R"({"host":"h","port":65536,"username":"u"})", R"({"host":"h","port":-1,"username":"u"})",
                          R"({"host":"h","username":"u"})", R"({"emails":[],"domains":[]})"})
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<ImapConfig>(), nlohmann::json::exception) << bad;
  // Known's JSON needs more than emails and domains: without its third list the conversion throws
  // instead of defaulting it to empty.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"emails":[],"domains":[]})").get<Known>(), nlohmann::json::exception);
}

TEST(InboxRecords, ImapDates) {
  // A day of one or two digits, a three-letter month in any case, and a four-digit year are
  // accepted.
  for (const char* good : {"05-Mar-2026", "5-Mar-2026", "31-dec-1999", "01-SEP-2026"}) EXPECT_TRUE(is_imap_date(good)) << good;
  // ISO form, full or two-digit parts, days 0 and 32, leading space, trailing words or a CRLF with
  // another command, and a non-ASCII month all fail. The date is checked before it is ever sent.
  for (const char* bad : {"", "2026-03-05", "05-March-2026", "05-Mar-26", "00-Mar-2026", "32-Mar-2026", "105-Mar-2026",
                          "05-Mar-2026 OR ALL", "05-Mar-2026\r\na9 LOGOUT", " 05-Mar-2026", "05-Mär-2026"})
    EXPECT_FALSE(is_imap_date(bad)) << bad;
}

// ---- against the dovecot peers ----

constexpr const char* since = "01-Jan-2000";

class InboxPeer : public testing::Test {
 protected:
  // The inbox falls back on the sending password, so it must be absent here.
  vistrel::test::keyring_hold keyring_{{"imap_password"}, {"smtp_password", true}};
  // Without the peer folder the whole fixture is skipped. Otherwise the IMAP password is set and
  // the sending one deleted, so a wrong IMAP password can't be masked by the fallback.
  void SetUp() override {
    if (!dovecot_peer::folder()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start tests/peers/dovecot.sh to run this";
    ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
    ASSERT_TRUE(secrets::secret_delete("smtp_password"));
  }

  ImapConfig config(const std::string& user, std::uint16_t port = 10993) { return {"127.0.0.1", port, user}; }

  // Folds success and failure into one string, so a single EXPECT_EQ checks either outcome's text.
  static std::string said(const fw::result<std::string>& r) { return r ? *r : r.error().text; }

  // Keeps the records' order, so comparing subjects also checks that records come oldest first.
  static std::vector<std::string> subjects(const std::vector<InboxMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.subject);
    return out;
  }
};

TEST_F(InboxPeer, ConnectTexts) {
  const std::string user = dovecot_peer::unique_user("connect");
  const std::uint16_t closed = loopback::closed_port();
  // The host field is trimmed and stripped of scheme, port and path. The config's port 10993 is
  // used, not the 993 written in the URL, and the connect succeeds on the peer.
  EXPECT_EQ(said(imap_test({"  imaps://localhost:993/inbox ", 10993, user})), "Connected. Your inbox has 0 messages.");
  EXPECT_EQ(said(imap_test({"127.0.0.1", closed, user})),
            "Couldn't reach 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  // Port 143 gets an extra hint after the refusal, pointing to 993.
  EXPECT_EQ(said(imap_test({"127.0.0.1", 143, user})),
            "Connection refused. Port 143 is unencrypted; most providers use 993.");
  keyring_.alone("imap_password");
  ASSERT_TRUE(secrets::secret_set("imap_password", "wrong-pw"));
  // A wrong password surfaces the server's own reason after the fixed prefix.
  EXPECT_EQ(said(imap_test(config(user))), "The mailbox refused the login: Authentication failed.");
  const std::string unknown = said(imap_test({"no-such-host.invalid", 993, user}));
  // rfind(…, 0) == 0 tests for a prefix. The resolver's own wording follows it and can differ by
  // platform, so only the prefix is pinned.
  EXPECT_EQ(unknown.rfind("Couldn't reach no-such-host.invalid:993: The server's name could not be looked up: ", 0), 0u)
      << unknown;
}

std::string mail(const std::string& from, const std::string& subject, const std::string& more = "") {
  // A minimal message with one-line body. The extra header lines in more go before the blank line,
  // and the whole is converted to CRLF.
  return crlf("From: " + from + "\nTo: me@studio.test\nSubject: " + subject + "\n" + more + "\nHello.\n");
}

TEST_F(InboxPeer, FetchKeepsOnlyWhatConcernsTheFrontEnd) {
  const std::string user = dovecot_peer::unique_user("fetch");
  ASSERT_TRUE(dovecot_peer::deliver_many(
      user, {
                mail("Lead <Lead@Client.test>", "known sender"),
                mail("someone@studio.org", "known domain"),
                mail("colleague@other.test", "colleague copies the lead", "Cc: Lead <lead@client.test>\n"),
                mail("stranger@else.test", "reply to a pitch", "In-Reply-To: <Pitch-1@Me.test>\n"),
                mail("stranger@else.test", "references a pitch", "References: <a@b.test> <PITCH-2@me.test>\n"),
                mail("postmaster@mx.test", "bounce from postmaster"),
                mail("noreply@mx.test", "delivery report", "Content-Type: multipart/report; boundary=z\n"),
                mail("spam@nowhere.test", "unknown sender"),
                mail("a@mail.studio.org", "subdomain of a known domain"),
                mail("lead@client.test.evil", "lookalike address"),
            }));
  // Entries carry spaces, mixed case and brackets to show they are normalized before matching. The
  // empty domain string matches nothing.
  const Known known{{" LEAD@client.test "}, {" Studio.ORG ", ""}, {"<pitch-1@me.test>", "pitch-2@me.test"}};
  const std::vector<std::string> kept = {"known sender",     "known domain",           "colleague copies the lead",
                                         "reply to a pitch", "references a pitch",     "bounce from postmaster",
                                         "delivery report"};

  // sinceUid 0 with validity 0 asks for a date-mode scan of everything since the date.
  auto first = imap_fetch(config(user), 0, 0, since, known);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_NE(first->uidValidity, 0u);
  // scanned counts every message looked at, 10 here. Only the seven that concern a known sender,
  // domain or id, or are bounces, become records. The subdomain and the lookalike address are
  // dropped.
  EXPECT_EQ(first->scanned, 10u);
  EXPECT_EQ(first->lastUid, 10u);
  EXPECT_EQ(subjects(first->messages), kept);
  EXPECT_EQ(first->messages[0].uid, 1u);

  // Nothing new: dovecot answers "11:*" with the newest message, which is not new.
  auto again = imap_fetch(config(user), 10, first->uidValidity, since, known);
  ASSERT_TRUE(again) << again.error().text;
  // Nothing is scanned, and lastUid stays at 10 so the next call resumes from the same point.
  EXPECT_EQ(again->scanned, 0u);
  EXPECT_EQ(again->lastUid, 10u);
  EXPECT_TRUE(again->messages.empty());

  ASSERT_TRUE(dovecot_peer::deliver(user, mail("lead@client.test", "new reply")));
  // After one new delivery, only UID 11 is scanned, and lastUid moves to 11.
  auto next = imap_fetch(config(user), 10, first->uidValidity, since, known);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->scanned, 1u);
  EXPECT_EQ(next->lastUid, 11u);
  EXPECT_EQ(subjects(next->messages), std::vector<std::string>{"new reply"});

  // A UIDVALIDITY the mailbox no longer has: everything since the date again.
  auto rebuilt = imap_fetch(config(user), 11, first->uidValidity + 1, since, known);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  // The rescan covers all 11 messages. That is the seven first kept plus the new reply, eight
  // records in all.
  EXPECT_EQ(rebuilt->scanned, 11u);
  EXPECT_EQ(rebuilt->messages.size(), kept.size() + 1);

  // Reading never marks mail as read.
  std::string flags;
  ASSERT_TRUE(dovecot_peer::doveadm("fetch -u " + user + " flags mailbox INBOX all", &flags));
  // No \Seen flag appears on any message after three fetches and a test.
  EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << flags;
  // imap_test reports the mailbox's message count, 11 after the deliveries.
  EXPECT_EQ(said(imap_test(config(user))), "Connected. Your inbox has 11 messages.");
}

TEST_F(InboxPeer, ANewUidValidityAndAMissingMessageId) {
  const std::string user = dovecot_peer::unique_user("uidvalidity");
  // The mailbox is set to UIDVALIDITY 7 with its next UID at 42, so the one delivered message gets
  // UID 42.
  ASSERT_TRUE(dovecot_peer::doveadm("mailbox update -u " + user + " --uid-validity 7 --min-next-uid 42 INBOX"));
  ASSERT_TRUE(dovecot_peer::deliver(user, crlf("From: lead@client.test\nSubject: no id\n\nHi\n")));
  const Known known{{"lead@client.test"}, {}, {}};
  auto first = imap_fetch(config(user), 0, 0, since, known);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->uidValidity, 7u);
  EXPECT_EQ(first->lastUid, 42u);
  ASSERT_EQ(first->messages.size(), 1u);
  // The message has no Message-ID, so the fallback joins validity 7 and UID 42.
  EXPECT_EQ(first->messages[0].messageId, "uid-7-42");

  ASSERT_TRUE(dovecot_peer::doveadm("mailbox update -u " + user + " --uid-validity 8 INBOX"));
  // The caller still holds validity 7 and lastUid 42. The mailbox now says 8, so the call rescans
  // by date instead of trusting the old UID.
  auto rebuilt = imap_fetch(config(user), 42, 7, since, known);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text;
  EXPECT_EQ(rebuilt->uidValidity, 8u);
  EXPECT_EQ(rebuilt->scanned, 1u);
  ASSERT_EQ(rebuilt->messages.size(), 1u);
  // The fallback id is rebuilt from the new validity 8 and whatever UID the message has now.
  EXPECT_EQ(rebuilt->messages[0].messageId, "uid-8-" + std::to_string(rebuilt->messages[0].uid));
}

TEST_F(InboxPeer, AThousandNewUidsComeFourHundredAtATime) {
  const std::string user = dovecot_peer::unique_user("thousand");
  std::vector<std::string> sources;
  for (int i = 1; i <= 1000; ++i) sources.push_back(mail("s" + std::to_string(i) + "@x.test", "n" + std::to_string(i)));
  ASSERT_TRUE(dovecot_peer::deliver_many(user, sources));
  // One known sender falls in each window of 400, so each step keeps exactly one record.
  const Known known{{"s5@x.test", "s450@x.test", "s999@x.test"}, {}, {}};
  struct step {
    std::uint32_t since_uid;
    std::uint32_t scanned;
    std::uint32_t last_uid;
    std::vector<std::string> kept;
  } steps[] = {
      {0, 400, 400, {"n5"}},
      {400, 400, 800, {"n450"}},
      {800, 200, 1000, {"n999"}},
      {1000, 0, 1000, {}},
  };
  std::uint32_t validity = 0;
  // Each step starts from the previous step's lastUid. The windows run 1–400, 401–800 and
  // 801–1000, then nothing, because one call scans at most 400 new UIDs.
  for (const auto& s : steps) {
    SCOPED_TRACE("since UID " + std::to_string(s.since_uid));
    auto r = imap_fetch(config(user), s.since_uid, validity, since, known);
    ASSERT_TRUE(r) << r.error().text;
    // The first answer's validity is carried into later calls, so those run in UID mode rather
    // than rescanning by date.
    validity = r->uidValidity;
    EXPECT_EQ(r->scanned, s.scanned);
    EXPECT_EQ(r->lastUid, s.last_uid);
    EXPECT_EQ(subjects(r->messages), s.kept);
  }
}

TEST_F(InboxPeer, SearchFromPassesOverUnsafeEntriesAndKeepsTheNewest150) {
  const std::string user = dovecot_peer::unique_user("search");
  std::vector<std::string> sources;
  for (int i = 1; i <= 160; ++i) sources.push_back(mail("Ann <ann@x.test>", "a" + std::to_string(i)));
  sources.push_back(mail("B@X.test", "b"));                                      // UID 161
  sources.push_back(mail("c@x.test", "c"));                                      // UID 162
  sources.push_back(mail("=?UTF-8?Q?Jos=C3=A9?= <jos\xc3\xa9@x.test>", "jose"));  // UID 163
  ASSERT_TRUE(dovecot_peer::deliver_many(user, sources));

  // Each c entry would match c@x.test if it reached the server; none may.
  auto found = imap_search_from(config(user),
                                {"  ANN@x.test ", "b@x.test", "jos\xc3\xa9@x.test", "no-at-sign", "c@x.test\"",
                                 "c@x.test\\", "c@x.test\r\na9 LOGOUT", "c@x.test\x01"},
                                since);
  ASSERT_TRUE(found) << found.error().text;
  // The matches are 160 from Ann, plus b and José, 162 in all. Only the newest 150 are returned,
  // so 162 − 150 = 12 of the oldest are dropped.
  ASSERT_EQ(found->size(), 150u);
  std::vector<std::uint32_t> uids;
  for (const auto& m : *found) uids.push_back(m.uid);
  EXPECT_EQ(uids.front(), 13u);  // 160 + b + jose = 162 matches; the 12 oldest go
  EXPECT_EQ(std::count(uids.begin(), uids.end(), 161u), 1);
  EXPECT_EQ(std::count(uids.begin(), uids.end(), 162u), 0);
  EXPECT_EQ(uids.back(), 163u);
  // The record's name is the decoded display name of the non-ASCII sender.
  EXPECT_EQ(found->back().fromName, "José");

  // A sender with no mail gives an empty list, not an error.
  auto none = imap_search_from(config(user), {"nobody@x.test"}, since);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

// A message past the largest item a read takes (64 MiB) no longer fails every check: it is read
// in part, listed with its text, and the checks move on past it.
TEST_F(InboxPeer, AMessageOf70MiBIsListedWithItsText) {
  const std::string user = dovecot_peer::unique_user("film");
  std::string film =
      "From: Lead <lead@client.test>\r\nTo: me@studio.test\r\nSubject: the film\r\nContent-Type: multipart/mixed; "
      "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe film is attached.\r\n--b\r\n"
      "Content-Type: video/quicktime\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
      "filename=film.mov\r\n\r\n";
  const std::string line = std::string(76, 'A') + "\r\n";
  // Reserving the full size first keeps the 70 MiB string from being reallocated and copied as it
  // grows.
  film.reserve((std::size_t{70} << 20) + line.size());
  while (film.size() < (std::size_t{70} << 20)) film += line;
  film += "--b--\r\n";
  ASSERT_TRUE(dovecot_peer::deliver(user, film));
  // Assigning an empty string drops the large buffer before the fetch runs, so it isn't held
  // during the check.
  film = {};
  ASSERT_TRUE(dovecot_peer::deliver(user, mail("lead@client.test", "after the film")));

  const auto text = [](const InboxMessage& m) {
    std::string t = m.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  };
  auto r = imap_fetch(config(user), 0, 0, since, {{"lead@client.test"}, {}, {}});
  ASSERT_TRUE(r) << r.error().text;
  // Both messages are scanned, so the oversized one no longer stops the check at UID 1.
  EXPECT_EQ(r->scanned, 2u);
  EXPECT_EQ(r->lastUid, 2u);
  ASSERT_EQ(subjects(r->messages), (std::vector<std::string>{"the film", "after the film"}));
  // Its text still comes from the first text/plain part, which lies near the start of the message,
  // inside what was read.
  EXPECT_EQ(text(r->messages[0]), "The film is attached.");
  EXPECT_EQ(r->messages[0].fromEmail, "lead@client.test");

  auto found = imap_search_from(config(user), {"lead@client.test"}, since);
  ASSERT_TRUE(found) << found.error().text;
  // The search by sender lists the big message too, with the same text.
  ASSERT_EQ(subjects(*found), (std::vector<std::string>{"the film", "after the film"}));
  EXPECT_EQ(text(found->front()), "The film is attached.");
}

// A date that would change the command is refused before any connection: the port here is
// closed, so reaching it would give another text.
TEST(InboxCommands, SinceDateIsCheckedBeforeConnecting) {
  // A port nothing listens on, so any attempt to connect would give a refusal text instead of the
  // date error.
  const ImapConfig closed{"127.0.0.1", loopback::closed_port(), "u"};
  const std::string expected = "The since date must look like 05-Mar-2026.";
  for (const char* date : {"2026-03-05", "05-Mar-2026 OR ALL", "05-Mar-2026\r\na9 LOGOUT", ""}) {
    SCOPED_TRACE(date);
    // Each bad date fails both fetch and search with the same date message.
    auto fetched = imap_fetch(closed, 0, 0, date, {});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, expected);
    auto searched = imap_search_from(closed, {"a@b.test"}, date);
    ASSERT_FALSE(searched);
    EXPECT_EQ(searched.error().text, expected);
  }
}

// ---- scripted TLS servers ----

class InboxFakeServer : public testing::Test {
 protected:
  vistrel::test::keyring_hold keyring_{{"imap_password"}, {"smtp_password"}};
  void SetUp() override {
    if (!dovecot_peer::folder()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: its test certificate is needed";
    ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
    // The short connect and wait limits keep the stall tests quick. The 1-second wait is what the
    // error texts name.
    timing t;
    t.connect = 2s;
    t.wait = 1s;
    set_timing(t);
  }
  // Resets to a default-constructed timing, so the short limits don't carry into later tests.
  void TearDown() override { set_timing(timing{}); }
};

TEST_F(InboxFakeServer, AStalledHandshakeFailsTheCommand) {
  // Accepts and never speaks: the TLS handshake itself runs out of time.
  loopback::connection_server silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(20ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = imap_test({"127.0.0.1", silent.port(), "u"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Couldn't reach 127.0.0.1:" + std::to_string(silent.port()) + ": The TLS handshake did not finish within 1 second.");
  // The failure arrives well under 3 seconds, showing the handshake wait cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(InboxFakeServer, FailuresAfterLoginAreReadable) {
  struct case_ {
    const char* name;
    // What SELECT is answered with. TAG is replaced by the SELECT's real tag below, so a reply
    // meant for SELECT carries a tag the client sent.
    std::string answer;  // to SELECT; empty: nothing at all
    std::string text;
  } cases[] = {
      {"silence", "", "The server did not answer within 1 second."},
      {"goodbye", "* BYE Server shutting down\r\n", "The mail server ended the connection: Server shutting down"},
      {"refusal", "TAG NO [NONEXISTENT] Mailbox doesn't exist: INBOX\r\n",
       "The mail server refused SELECT: Mailbox doesn't exist: INBOX"},
      {"rejection", "TAG BAD Error in IMAP command\r\n", "The mail server didn't accept SELECT: Error in IMAP command"},
      {"garbage", "hello\r\n", "The mail server sent an answer that couldn't be read: hello"},
      {"another command's tag", "zz9 OK done\r\n", "The mail server answered a command that wasn't sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imap_fake::server server([&](conn& s) {
      s.send("* OK fake ready\r\n");
      // LOGIN is answered OK under its own tag, so every case fails only at SELECT.
      if (auto login = s.line()) s.send(conn::tag(*login) + " OK Logged in\r\n");
      auto select = s.line();
      if (!select) return;
      std::string answer = c.answer;
      // Only the first TAG is replaced. The zz9 row has no TAG, so its tag matches no command
      // sent.
      if (const auto at = answer.find("TAG"); at != std::string::npos) answer.replace(at, 3, conn::tag(*select));
      s.send(answer);
      // Every answer but BYE is followed by hold. So the client's text comes from the answer
      // itself, not from a closed connection.
      if (c.answer.rfind("* BYE", 0) != 0) s.hold();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = imap_test({"localhost", server.port(), "u"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

// Which keychain entry reaches LOGIN, seen by the server; the user name goes trimmed.
TEST_F(InboxFakeServer, PasswordFromTheKeychain) {
  keyring_.alone("imap_password");
  keyring_.alone("smtp_password");
  std::mutex m;
  std::vector<std::string> logins;
  imap_fake::server server([&](conn& c) {
    // Noted before the answer goes out, so the test sees it once the command returns.
    const bool in = greet_and_login(c, nullptr, [&](const std::string& args) {
      std::lock_guard lock(m);
      logins.push_back(args);
      return args == "\"u\" \"vtest-pw\"";
    });
    // After an accepted login, the script answers the next command as a LOGOUT.
    if (in)
      if (auto logout = c.line()) c.send("* BYE bye\r\n" + conn::tag(*logout) + " OK done\r\n");
  });
  const std::string ok = "Connected. Your inbox has 3 messages.";
  const std::string refused = "The mailbox refused the login: Wrong password.";
  const std::string none = "No mailbox password saved yet. Add it in Settings → Sending.";
  struct case_ {
    const char* name;
    std::optional<std::string> imap;
    std::optional<std::string> smtp;
    std::string answer;
    // The cases give these rules: a non-empty IMAP entry always wins. A missing or empty IMAP
    // entry falls back to the sending entry, even an empty one. With neither, no LOGIN is sent.
    // Quotes and backslashes are escaped inside the quoted password.
    const char* login;  // nullptr: no LOGIN is sent
  } cases[] = {
      {"its own entry", "vtest-pw", std::nullopt, ok, "\"u\" \"vtest-pw\""},
      {"its own entry wins over the sending one", "wrong-pw", "vtest-pw", refused, "\"u\" \"wrong-pw\""},
      {"missing: the sending one", std::nullopt, "vtest-pw", ok, "\"u\" \"vtest-pw\""},
      {"empty: the sending one", "", "vtest-pw", ok, "\"u\" \"vtest-pw\""},
      {"an empty sending one is still used", std::nullopt, "", refused, "\"u\" \"\""},
      {"neither", std::nullopt, std::nullopt, none, nullptr},
      {"empty and no sending one", "", std::nullopt, none, nullptr},
      {"quotes and backslashes are escaped", "a\"b\\c", std::nullopt, refused, "\"u\" \"a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(m);
      logins.clear();
    }
    // A nullopt deletes the entry rather than storing an empty string, so missing and empty are
    // tested apart.
    ASSERT_TRUE(c.imap ? secrets::secret_set("imap_password", *c.imap) : secrets::secret_delete("imap_password"));
    ASSERT_TRUE(c.smtp ? secrets::secret_set("smtp_password", *c.smtp) : secrets::secret_delete("smtp_password"));
    // The padded user name reaches LOGIN as plain u, so it is trimmed of spaces and tabs.
    auto r = imap_test({"localhost", server.port(), "  u \t"});
    EXPECT_EQ(r ? *r : r.error().text, c.answer);
    std::lock_guard lock(m);
    // The LOGIN list is compared under the lock. Exactly one LOGIN, or none at all, must have
    // reached the server.
    EXPECT_EQ(logins, c.login ? std::vector<std::string>{c.login} : std::vector<std::string>{});
  }
}

TEST_F(InboxFakeServer, AHugeLiteralClaimFailsAtOnce) {
  imap_fake::server liar([](conn& c) {
    if (!greet_and_login(c)) return;
    auto search = c.line();
    if (!search) return;
    // SEARCH finds UID 1, so the client goes on to fetch its headers.
    c.send("* SEARCH 1\r\n" + conn::tag(*search) + " OK done\r\n");
    if (!c.line()) return;
    // The literal claims 4294967296 bytes, 4 GiB, one more than a 32-bit count holds. Only a few
    // bytes follow, and then the server goes quiet.
    c.send("* 1 FETCH (UID 1 RFC822.HEADER {4294967296}\r\nFrom: a@b.test\r\n");
    c.hold();
  });
  timing t = current_timing();
  // The wait is raised to 10 seconds. Failing within 5 seconds shows the claim was refused on
  // sight, not by the time-out.
  t.wait = 10s;
  set_timing(t);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = imap_fetch({"localhost", liar.port(), "u"}, 0, 0, "01-Jan-2026", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The mail server sent an item larger than 64 MiB.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(InboxFakeServer, ItemsOutOfOrderAndInPieces) {
  // A password a quoted string can't carry goes as a literal.
  const std::string pw = "p\xc3\xa4ss \"w\xc3\xb6rd\"";
  keyring_.alone("imap_password");
  ASSERT_TRUE(secrets::secret_set("imap_password", pw));
  std::mutex m;
  std::string got_login;
  std::vector<std::string> commands;
  imap_fake::server shuffler([&](conn& c) {
    std::string login;
    if (!greet_and_login(c, &login)) return;
    {
      std::lock_guard lock(m);
      got_login = login;
    }
    const auto header = [](int n) { return "From: s" + std::to_string(n) + "@x.test\r\nSubject: h" + std::to_string(n) + "\r\n\r\n"; };
    while (auto line = c.line()) {
      {
        std::lock_guard lock(m);
        // Each command is stored without its tag, so the list below can be compared whatever tags
        // the client picks.
        commands.push_back(line->substr(line->find(' ') + 1));
      }
      const std::string tag = conn::tag(*line);
      if (line->find("UID SEARCH") != std::string::npos) {
        // The search result comes in two SEARCH lines with an EXISTS between them. The client
        // merges 3, 1 and 2 and asks for them as 1,2,3.
        c.send("* SEARCH 3 1\r\n* 4 EXISTS\r\n* SEARCH 2\r\n" + tag + " OK done\r\n");
      } else if (line->find("HEADER.FIELDS") != std::string::npos) {
        // Out of UID order, items in any order, a literal split across writes, an unrelated
        // flags update in between, one UID in two pieces, and one size missing.
        const std::string h2 = header(2);
        // UID 2's header literal is cut after 10 bytes. The rest comes 30 ms later, in a separate
        // write.
        c.send("* 2 FETCH (RFC822.HEADER {" + std::to_string(h2.size()) + "}\r\n" + h2.substr(0, 10));
        std::this_thread::sleep_for(30ms);
        // UID 2's UID and size come after the literal. The FLAGS-only update for sequence 1
        // carries no UID and must be passed over.
        c.send(h2.substr(10) + " UID 2 RFC822.SIZE 120)\r\n* 1 FETCH (FLAGS (\\Seen))\r\n");
        // UID 3 has its header as a quoted string and no RFC822.SIZE. That unknown size is why its
        // body is asked for only in part.
        c.send("* 3 FETCH (UID 3 BODY[HEADER.FIELDS (FROM TO)] \"From: s3@x.test\")\r\n");
        // UID 1 comes in two pieces: its size first, then its header in a later FETCH line.
        c.send("* 1 FETCH (UID 1 RFC822.SIZE 99)\r\n");
        c.send("* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM TO CC)] {" + std::to_string(header(1).size()) + "}\r\n" +
               header(1) + ")\r\n");
        c.send(tag + " OK done\r\n");
      } else if (line->find("BODY.PEEK[]") != std::string::npos) {
        // Each command's messages last first; the one of unknown size only in part.
        const bool part = line->find("BODY.PEEK[]<0.2097152>") != std::string::npos;
        auto uids = imap_fake::uids_of(*line);
        std::reverse(uids.begin(), uids.end());
        for (auto n : uids) {
          const std::string body = header(static_cast<int>(n)) + "Body " + std::to_string(n) + "\r\n";
          c.send("* " + std::to_string(n) + " FETCH (" + (part ? "BODY[]<0>" : "BODY[]") + " {" + std::to_string(body.size()) +
                 "}\r\n" + body + " UID " + std::to_string(n) + ")\r\n");
        }
        c.send(tag + " OK done\r\n");
      } else if (line->find("LOGOUT") != std::string::npos) {
        c.send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        c.send(tag + " BAD unexpected\r\n");
      }
    }
  });
  const Known known{{"s1@x.test", "s2@x.test", "s3@x.test"}, {}, {}};
  auto r = imap_fetch({"localhost", shuffler.port(), "u"}, 0, 0, "01-Jan-2026", known);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->uidValidity, 9u);
  EXPECT_EQ(r->scanned, 3u);
  EXPECT_EQ(r->lastUid, 3u);
  std::vector<std::uint32_t> uids;
  for (const auto& msg : r->messages) uids.push_back(msg.uid);
  // Bodies asked and answered in any order; records oldest first.
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(r->messages[0].text, "Body 1\r\n");
  EXPECT_EQ(r->messages[2].text, "Body 3\r\n");
  std::lock_guard lock(m);
  // The literal's count is pw.size(), the password's length in UTF-8 bytes, not in characters.
  EXPECT_EQ(got_login, "\"u\" {" + std::to_string(pw.size()) + "}\r\n" + pw);
  // The body commands go out one UID each, in the order the headers completed: 2, then 3, then 1.
  // UID 3 is the only partial fetch.
  EXPECT_EQ(commands,
            (std::vector<std::string>{
                "UID SEARCH SINCE 01-Jan-2026",
                "UID FETCH 1,2,3 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC IN-REPLY-TO REFERENCES CONTENT-TYPE)])",
                "UID FETCH 2 (UID BODY.PEEK[])", "UID FETCH 3 (UID BODY.PEEK[]<0.2097152>)", "UID FETCH 1 (UID BODY.PEEK[])",
                "LOGOUT"}));
}

// ---- several commands in flight ----

// A scripted mailbox: UID n is from s<n>@x.test, its body says "Body <n>".
std::string fake_body(std::uint32_t uid) {
  // Each UID's body is derived from its number alone, so every reply and record can be checked
  // against the UID.
  return "From: s" + std::to_string(uid) + "@x.test\r\nSubject: m" + std::to_string(uid) + "\r\n\r\nBody " +
         std::to_string(uid) + "\r\n";
}

// The untagged answer of a UID FETCH command for these UIDs: header fields and size, sizes alone,
// or bodies, as the command asks.
std::string fake_items(const std::string& command, const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (auto uid : uids) {
    const std::string body = fake_body(uid);
    const std::string n = std::to_string(uid);
    if (command.find("HEADER.FIELDS") != std::string::npos) {
      // The header kept is only the From line. The literal length adds 2 for the CRLF that ends
      // the header block.
      const std::string header = body.substr(0, body.find("Subject"));
      out += "* " + n + " FETCH (UID " + n + " RFC822.SIZE " + std::to_string(body.size()) +
             " BODY[HEADER.FIELDS (FROM TO CC IN-REPLY-TO REFERENCES CONTENT-TYPE)] {" + std::to_string(header.size() + 2) +
             "}\r\n" + header + "\r\n)\r\n";
    } else if (command.find("BODY.PEEK[]") != std::string::npos) {
      // A body request returns the whole fake message as one literal.
      out += "* " + n + " FETCH (UID " + n + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    } else {
      // Any other UID FETCH is answered with sizes only.
      out += "* " + n + " FETCH (UID " + n + " RFC822.SIZE " + std::to_string(body.size()) + ")\r\n";
    }
  }
  return out;
}

std::string search_answer(std::uint32_t count) {
  std::string out = "* SEARCH";
  // One SEARCH line listing every UID from 1 to count, in order.
  for (std::uint32_t uid = 1; uid <= count; ++uid) out += " " + std::to_string(uid);
  return out + "\r\n";
}

std::vector<std::uint32_t> record_uids(const std::vector<InboxMessage>& messages) {
  std::vector<std::uint32_t> out;
  for (const auto& m : messages) out.push_back(m.uid);
  return out;
}

// Both header commands are out before either is answered; the server answers the second first,
// an EXPUNGE and a flag change come in between, and the body commands complete last first.
// Records follow the bodies' arrival, each with its own text.
TEST_F(InboxFakeServer, CompletionsOutOfOrderAreMatchedByTag) {
  std::mutex m;
  std::vector<std::string> bodies;  // the body commands, as sent
  imap_fake::server server([&](conn& c) {
    if (!greet_and_login(c)) return;
    auto search = c.line();
    if (!search) return;
    c.send(search_answer(200) + conn::tag(*search) + " OK done\r\n");
    // Both header commands are read before either is answered. A client that waits for the first
    // answer before sending the second would stall here until the time-out.
    auto first = c.line(), second = c.line();
    if (!first || !second) return;
    auto late = imap_fake::uids_of(*second);
    // The second header group is answered newest first, and ahead of the first group.
    std::reverse(late.begin(), late.end());
    c.send(fake_items(*second, late) + conn::tag(*second) + " OK done\r\n");
    auto early = imap_fake::uids_of(*first);
    // UID 50's item is left out. The EXPUNGE and the flag change go before the first group's
    // items, so the client must pass over both.
    std::erase(early, 50u);  // expunged meanwhile
    c.send("* 50 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\n" + fake_items(*first, early) + conn::tag(*first) +
           " OK done\r\n");
    // Even UIDs but 50 are kept: 99 messages, 4 commands of bodies, all out at once.
    std::vector<std::string> lines;
    // All four body commands must arrive before any is answered. If the connection ends first, the
    // script returns.
    for (int k = 0; k < 4; ++k)
      if (auto line = c.line()) lines.push_back(*line);
      else return;
    {
      std::lock_guard lock(m);
      bodies = lines;
    }
    // The four body commands are answered in reverse order of sending.
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
      c.send(fake_items(*l, imap_fake::uids_of(*l)) + conn::tag(*l) + " OK done\r\n");
    if (auto logout = c.line()) c.send("* BYE bye\r\n" + conn::tag(*logout) + " OK done\r\n");
  });
  Known known;
  for (int n = 2; n <= 200; n += 2) known.emails.push_back("s" + std::to_string(n) + "@x.test");
  auto r = imap_fetch({"localhost", server.port(), "u"}, 0, 0, "01-Jan-2026", known);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->scanned, 200u);
  EXPECT_EQ(r->lastUid, 200u);
  std::lock_guard lock(m);
  ASSERT_EQ(bodies.size(), 4u);
  // Wanted in the order the headers came: the second group's last first.
  EXPECT_EQ(imap_fake::uids_of(bodies[0]).front(), 200u);
  std::vector<std::uint32_t> expected;
  for (auto l = bodies.rbegin(); l != bodies.rend(); ++l) {
    const auto uids = imap_fake::uids_of(*l);
    expected.insert(expected.end(), uids.begin(), uids.end());
  }
  // Answered last command first; the records still come oldest first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(record_uids(r->messages), expected);
  std::vector<std::uint32_t> even;
  for (std::uint32_t n = 2; n <= 200; n += 2)
    if (n != 50) even.push_back(n);
  // The kept UIDs are exactly the even ones from 2 to 200 except 50, 99 messages.
  EXPECT_EQ(expected, even);
  for (const auto& msg : r->messages) EXPECT_EQ(msg.text, "Body " + std::to_string(msg.uid) + "\r\n");
}

// The third UID FETCH command is refused while others are in flight: the whole command fails
// with the server's text at once, and no partial list comes back.
TEST_F(InboxFakeServer, ARefusedGroupFailsTheCommand) {
  struct case_ {
    const char* name;
    bool search;              // imap_search_from, else imap_fetch
    std::uint32_t count;      // messages found
    const char* refused_kind; // the command refused is the third of this kind
  } cases[] = {
      {"third header group", false, 300, "HEADER.FIELDS"},
      {"third body group", false, 300, "BODY.PEEK[]"},
      {"third body group of a search", true, 150, "BODY.PEEK[]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    imap_fake::server server([&](conn& c) {
      if (!greet_and_login(c)) return;
      int seen = 0;
      while (auto line = c.line()) {
        const std::string tag = conn::tag(*line);
        if (line->find("UID SEARCH") != std::string::npos) {
          c.send(search_answer(k.count) + tag + " OK done\r\n");
        } else if (line->find(k.refused_kind) != std::string::npos && ++seen == 3) {
          c.send(tag + " NO [SERVERBUG] Internal error occurred. Refer to server log for more information.\r\n");
        } else if (line->find("UID FETCH") != std::string::npos) {
          c.send(fake_items(*line, imap_fake::uids_of(*line)) + tag + " OK done\r\n");
        } else {
          c.send("* BYE bye\r\n" + tag + " OK done\r\n");
          return;
        }
      }
    });
    const ImapConfig config{"localhost", server.port(), "u"};
    std::string error;
    if (k.search) {
      auto r = imap_search_from(config, {"s1@x.test"}, "01-Jan-2026");
      ASSERT_FALSE(r);
      error = r.error().text;
    } else {
      Known known;
      for (int n = 1; n <= 300; ++n) known.emails.push_back("s" + std::to_string(n) + "@x.test");
      auto r = imap_fetch(config, 0, 0, "01-Jan-2026", known);
      ASSERT_FALSE(r);
      error = r.error().text;
    }
    // The same text comes back for header and body groups, and for fetch and search alike. The
    // server's NO text follows the command name.
    EXPECT_EQ(error, "The mail server refused FETCH: Internal error occurred. Refer to server log for more information.");
  }
}

// A server that goes quiet with commands in flight, between responses or inside a message, fails
// the command after the time-out.
TEST_F(InboxFakeServer, AStallMidWindowHitsTheTimeOut) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a message" : "between responses");
    imap_fake::server server([&](conn& c) {
      if (!greet_and_login(c)) return;
      auto search = c.line();
      if (!search) return;
      c.send(search_answer(300) + conn::tag(*search) + " OK done\r\n");
      auto first = c.line();
      if (!first) return;
      std::string answer = fake_items(*first, imap_fake::uids_of(*first)) + conn::tag(*first) + " OK done\r\n";
      if (inside) {
        const std::string item = fake_items(*first, {1});
        // The cut keeps everything up to "}\r\n" plus 5 more bytes. The connection then stops
        // inside a literal the client is still reading.
        answer = item.substr(0, item.find("}\r\n") + 8);  // a few bytes of the literal
      }
      c.send(answer);
      c.hold();
    });
    Known known{{"s1@x.test"}, {}, {}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = imap_fetch({"localhost", server.port(), "u"}, 0, 0, "01-Jan-2026", known);
    ASSERT_FALSE(r);
    // Both stalls end with the plain wait time-out, not a read or parse error.
    EXPECT_EQ(r.error().text, "The server did not answer within 1 second.");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

// ---- servers that never finish ----

// Runs `call` while `script` plays the server, and answers what it answered, or nullopt when it
// hadn't ended within a minute. The server stops before the answer is read, which frees a call
// that would otherwise wait on it for ever.
template <class F>
auto ended(const imap_fake::server::script& script, F call) -> std::optional<decltype(call(std::uint16_t{}))> {
  std::future<decltype(call(std::uint16_t{}))> answer;
  bool in_time = false;
  {
    imap_fake::server server(script);
    answer = std::async(std::launch::async, [&call, port = server.port()] { return call(port); });
    in_time = answer.wait_for(60s) == std::future_status::ready;
  }
  auto r = answer.get();
  if (!in_time) return std::nullopt;
  return r;
}

// The error a command answered, or what it answered instead.
template <class T>
std::string error_of(const fw::result<T>& r) {
  // "(no error)" marks a success, so one EXPECT_EQ covers both outcomes.
  return r ? "(no error)" : r.error().text;
}

enum class which { test, fetch, search };

// Runs one of the three commands and turns its success into a short text, so every command fits
// the same result type for ended.
fw::result<std::string> run_command(which w, std::uint16_t port) {
  const ImapConfig config{"localhost", port, "u"};
  switch (w) {
    case which::test:
      return imap_test(config);
    case which::fetch: {
      auto r = imap_fetch(config, 0, 0, "01-Jan-2026", {{"s1@x.test"}, {}, {}});
      // A failure is returned as its error, so the caller sees the command's own failure text.
      if (!r) return r.error();
      return "scanned " + std::to_string(r->scanned);
    }
    case which::search: {
      auto r = imap_search_from(config, {"s1@x.test"}, "01-Jan-2026");
      if (!r) return r.error();
      return std::to_string(r->size()) + " messages";
    }
  }
  // Reached only for a which value outside the three named.
  return fw::fail("?");
}

// A scripted mailbox that answers like dovecot (UIDs 1 to 3, UIDNEXT `uid_next`) until the first
// command that holds `at`, which `misbehave` answers instead, with that command's tag.
imap_fake::server::script mailbox(std::string at, std::function<void(conn&, const std::string&)> misbehave,
                                  std::string search = "* SEARCH 1 2 3\r\n", std::uint32_t uid_next = 4,
                                  std::vector<std::string>* commands = nullptr, std::mutex* m = nullptr) {
  // Every argument is captured by value, so the script holds its own copies. The commands list and
  // mutex are pointers and must outlive it.
  return [=](conn& c) {
    c.send("* OK fake ready\r\n");
    while (auto line = c.line()) {
      const std::string tag = conn::tag(*line);
      if (commands) {
        std::lock_guard lock(*m);
        // The command is recorded without its tag, under the caller's mutex, since the script runs
        // on the server's thread.
        commands->push_back(line->substr(line->find(' ') + 1));
      }
      // The first command containing at goes to misbehave with its tag. The script ends when
      // misbehave returns.
      if (line->find(at) != std::string::npos) return misbehave(c, tag);
      if (line->find(" LOGIN ") != std::string::npos) {
        c.send(tag + " OK Logged in\r\n");
      } else if (line->find(" SELECT ") != std::string::npos) {
        // SELECT reports 3 messages, UIDVALIDITY 9 and the given UIDNEXT. UIDNEXT is what bounds
        // the UIDs a later search may list.
        c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] ok\r\n* OK [UIDNEXT " + std::to_string(uid_next) + "] ok\r\n" + tag +
               " OK done\r\n");
      } else if (line->find(" UID SEARCH ") != std::string::npos) {
        c.send(search + tag + " OK done\r\n");
      } else if (line->find(" UID FETCH ") != std::string::npos) {
        c.send(fake_items(*line, imap_fake::uids_of(*line)) + tag + " OK done\r\n");
      } else {
        // Any other command, LOGOUT included, gets BYE and ends the script.
        c.send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      }
    }
  };
}

// Untagged answers as fast as the client takes them, never the tagged one.
void flood(conn& c, const std::string&) {
  std::string burst;
  // 200 lines per write, repeated until send fails.
  for (int i = 0; i < 200; ++i) burst += "* 1 EXISTS\r\n";
  while (c.send(burst)) {
  }
}
// ... FETCH items for UIDs no command asked for, each a new one.
void flood_items(conn& c, const std::string&) {
  // Each line names a new UID from 1,000,000 upwards, none of them asked for.
  for (std::uint32_t uid = 1'000'000; c.send("* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE 10)\r\n"); ++uid) {
  }
}
// ... a line now and then, well inside the time-out.
void trickle(conn& c, const std::string&) {
  while (c.send("* OK still here\r\n")) std::this_thread::sleep_for(100ms);
}
// ... long lines.
void bulk(conn& c, const std::string&) {
  // Lines of 8000 x's reach the 1 MiB limit after roughly 130 lines.
  const std::string line = "* OK " + std::string(8000, 'x') + "\r\n";
  while (c.send(line)) {
  }
}

// Each wait is met, yet the answer never ends: the command stops at the first limit it meets,
// whichever command it is and wherever the server goes on.
TEST_F(InboxFakeServer, AServerThatNeverFinishesIsStopped) {
  timing t = current_timing();
  // A 2-second limit for one command, 1000 untagged answers and 1 MiB of bytes. The error texts
  // below name these same values.
  t.command = 2s;
  t.untagged = 1000;
  t.bytes = std::uint64_t{1} << 20;
  set_timing(t);
  const std::string answers = "The mail server sent more than 1000 answers to one command, so the check stopped.";
  const std::string time = "The mail server kept sending without finishing, so the check stopped after 2 seconds.";
  const std::string bytes = "The mail server sent more than 1 MiB, so the check stopped.";
  struct case_ {
    const char* name;
    which command;
    const char* at;
    void (*misbehave)(conn&, const std::string&);
    const std::string& text;
  } cases[] = {
      {"a flood for SELECT", which::test, " SELECT ", flood, answers},
      {"a flood for SEARCH", which::fetch, " UID SEARCH ", flood, answers},
      {"items never asked for", which::fetch, " UID FETCH ", flood_items, answers},
      {"a trickle for SELECT", which::test, " SELECT ", trickle, time},
      {"a trickle for SEARCH", which::search, " UID SEARCH ", trickle, time},
      {"a trickle for FETCH", which::fetch, " UID FETCH ", trickle, time},
      {"long lines for SELECT", which::fetch, " SELECT ", bulk, bytes},
      {"long lines for FETCH", which::search, " UID FETCH ", bulk, bytes},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // ended returns nullopt if the command hadn't finished within a minute.
    const auto r = ended(mailbox(k.at, k.misbehave), [&](std::uint16_t port) { return run_command(k.command, port); });
    ASSERT_TRUE(r) << "still running after a minute";
    EXPECT_EQ(error_of(*r), k.text);
  }
}

// UIDs a search lists past the UIDNEXT that SELECT reported (or not past `sinceUid`) are no
// messages of this check; and a search may list only so many.
TEST_F(InboxFakeServer, SearchAnswersOutsideTheMailbox) {
  timing t = current_timing();
  // At most 1000 UIDs may be listed by one search.
  t.uids = 1000;
  set_timing(t);
  // UIDs 1 to 1001, one more than the limit.
  std::string huge = "* SEARCH";
  for (int uid = 1; uid <= 1001; ++uid) huge += " " + std::to_string(uid);
  huge += "\r\n";
  const std::string too_many = "The mail server listed more than 1000 messages in one search, so the check stopped.";
  struct case_ {
    const char* name;
    which command;
    std::uint32_t since_uid;
    std::string search;
    std::uint32_t uid_next;
    // The rows work out as follows. Date mode drops 10 and 4000000000, since both are at or past
    // UIDNEXT 10, and sorts the rest to 1,3,9. UID mode from 3 keeps only 5. From 9 nothing is
    // left, so no FETCH is sent. The last row keeps 999 and 1000, two UIDs, so no limit error.
    std::string first_fetch;  // the UIDs the first UID FETCH names, or the error
    std::uint32_t last_uid;
  } cases[] = {
      {"date mode", which::fetch, 0, "* SEARCH 3 10 4000000000 9 1\r\n", 10, "1,3,9", 9},
      {"UID mode", which::fetch, 3, "* SEARCH 3 2 12\r\n* SEARCH 5\r\n", 10, "5", 5},
      {"UID mode, nothing new", which::fetch, 9, "* SEARCH 9 10\r\n", 10, "", 9},
      {"by sender", which::search, 0, "* SEARCH 2 11 10\r\n", 10, "2", 0},
      {"1001 UIDs in a check", which::fetch, 0, huge, 100'000, too_many, 0},
      {"1001 UIDs in a search by sender", which::search, 0, huge, 100'000, too_many, 0},
      {"1001 UIDs, only two of them new", which::fetch, 998, huge, 1001, "999,1000", 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::mutex m;
    std::vector<std::string> commands;
    const auto nothing = [](conn&, const std::string&) {};
    std::uint32_t last_uid = 0;
    // The misbehave trigger matches no command, so this mailbox always answers normally. Only the
    // search answer and UIDNEXT vary.
    const auto r = ended(mailbox("no such command", nothing, k.search, k.uid_next, &commands, &m), [&](std::uint16_t port) {
      const ImapConfig config{"localhost", port, "u"};
      if (k.command == which::search) {
        auto found = imap_search_from(config, {"s1@x.test"}, "01-Jan-2026");
        return found ? fw::result<void>() : found.error();
      }
      // Validity 9 matches what SELECT reports, so a nonzero since_uid keeps UID mode instead of a
      // rescan by date.
      auto found = imap_fetch(config, k.since_uid, 9, "01-Jan-2026", {});
      if (!found) return fw::result<void>(found.error());
      last_uid = found->lastUid;
      return fw::result<void>();
    });
    ASSERT_TRUE(r) << "still running after a minute";
    std::lock_guard lock(m);
    std::string first_fetch;
    if (!*r) {
      first_fetch = r->error().text;
    } else {
      // Only the first UID FETCH is read, which is the header request. Its UID list shows what the
      // search was reduced to.
      for (const auto& c : commands)
        if (c.rfind("UID FETCH ", 0) == 0) {
          const auto uids = imap_fake::uids_of(c);
          for (auto uid : uids) first_fetch += (first_fetch.empty() ? "" : ",") + std::to_string(uid);
          break;
        }
      // lastUid is checked only when the command succeeded.
      EXPECT_EQ(last_uid, k.last_uid);
    }
    EXPECT_EQ(first_fetch, k.first_fetch);
  }
}

// An answer as long as a response may be, of words of a byte or two: the command fails with a
// clear text, and the process grows by no more than it does for an answer of the same size that
// is passed over unread.
TEST_F(InboxFakeServer, AnAnswerOfTinyWordsFailsWithinItsOwnSize) {
  timing t = current_timing();
  // The long wait keeps the time-out out of the way, so the failure comes from the answer's size
  // limits.
  t.wait = 10s;
  set_timing(t);
  struct case_ {
    const char* name;
    const char* at;
    std::string head, word, tail;
    std::string text;
  } cases[] = {
      {"passed over", " UID SEARCH ", "* FLAGS (", " A", ")\r\n* SEARCH", "(no error)"},
      {"a SEARCH of one-digit numbers", " UID SEARCH ", "* SEARCH", " 1", "",
       "The mail server listed more than 1000000 messages in one search, so the check stopped."},
      {"a FETCH of two-byte words", " UID FETCH ", "* 1 FETCH (UID 1 FLAGS (", " A", "))",
       "The mail server sent more than 10000 words in one answer, so the check stopped."},
  };
  double passed_over = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // send_huge sends the tagged OK only after the whole answer went out.
    const auto huge = [&](conn& c, const std::string& tag) {
      if (imap_fake::send_huge(c, k.head, k.word, k.tail)) c.send(tag + " OK done\r\n");
    };
    // The peak is reset before each case, so the growth measured belongs to that case alone.
    const auto start = peak_memory::reset();
    const auto r = ended(mailbox(k.at, huge), [](std::uint16_t port) { return run_command(which::fetch, port); });
    const double grew = peak_memory::growth_mib(start);
    ASSERT_TRUE(r) << "still running after a minute";
    EXPECT_EQ(error_of(*r), k.text);
    // The first case reads a FLAGS answer it passes over. Its growth becomes the baseline for the
    // others.
    if (&k == &cases[0]) passed_over = grew;
    // A failing answer may grow the process by at most 8 MiB more than the passed-over one of the
    // same size.
    EXPECT_LT(grew, passed_over + 8) << "MiB";
  }
}

}  // namespace
}  // namespace vistrel::inbox
