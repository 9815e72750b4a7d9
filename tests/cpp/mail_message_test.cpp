// The mail module without a server: the mailbox parser, the records as JSON, and the MIME
// message read back by an independent parser (Python's email package).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "calls.hpp"
#include "fw/base64.hpp"
#include "lib/dispatch.hpp"
#include "mail/mail.hpp"
#include "mail_inspect.hpp"

namespace vistrel::mail {
namespace {

using json = nlohmann::json;

// Every compose call in these tests passes this one send time, so the Date header is the same on
// each run and can be compared, as a number, with what the reader gives back.
constexpr std::time_t fixed_time = 1767225600;  // 2026-01-01T00:00:00Z

// Each case is fed to parse_mailbox on its own; a case with a reason must fail with exactly that
// text, and any other must give exactly the expected display name and address.
TEST(MailAddress, ParsesOrGivesTheReason) {
  struct case_ {
    const char* name;
    // A std::string, not a C string, so built inputs fit and the NUL case keeps the bytes after
    // its NUL, since it is made with an explicit length of 16.
    std::string text;
    const char* display;  // expected on success
    const char* address;
    const char* reason;  // expected on failure
  } cases[] = {
      // accepted
      {"bare address", "a@example.com", "", "a@example.com", nullptr},
      {"angle address alone", "<a@example.com>", "", "a@example.com", nullptr},
      {"name and address", "Bob Smith <bob@example.com>", "Bob Smith", "bob@example.com", nullptr},
      {"no blank before the bracket", "Bob<bob@example.com>", "Bob", "bob@example.com", nullptr},
      {"blanks around the parts", "  Bob   <  bob@example.com >  ", "Bob", "bob@example.com", nullptr},
      {"one quoted string is unquoted", R"("Smith, Bob \"B\"" <bob@example.com>)", R"(Smith, Bob "B")",
       "bob@example.com", nullptr},
      {"brackets inside quotes", R"("a <b>" <c@example.com>)", "a <b>", "c@example.com", nullptr},
      {"other names as written", R"(Zoë "Z" O'Brien, Photo <z@example.com>)", R"(Zoë "Z" O'Brien, Photo)",
       "z@example.com", nullptr},
      {"dots, plus and subdomains", "first.last+tag@mail.example.co.uk", "", "first.last+tag@mail.example.co.uk",
       nullptr},
      {"quoted local part", R"("first last"@example.com)", "", R"("first last"@example.com)", nullptr},
      {"single-label domain", "root@localhost", "", "root@localhost", nullptr},
      {"address literals", "a@[127.0.0.1]", "", "a@[127.0.0.1]", nullptr},
      {"IPv6 literal", "a@[IPv6:2001:db8::1]", "", "a@[IPv6:2001:db8::1]", nullptr},
      // Missing domain or user
      {"empty", "", nullptr, nullptr, "Missing domain or user"},
      {"no @", "bob.example.com", nullptr, nullptr, "Missing domain or user"},
      {"no user", "@example.com", nullptr, nullptr, "Missing domain or user"},
      {"no domain", "Bob <bob@>", nullptr, nullptr, "Missing domain or user"},
      {"empty brackets", "Bob <>", nullptr, nullptr, "Missing domain or user"},
      // Unbalanced angle bracket
      {"unclosed", "Bob <bob@example.com", nullptr, nullptr, "Unbalanced angle bracket"},
      {"unopened", "bob@example.com>", nullptr, nullptr, "Unbalanced angle bracket"},
      {"reversed", "Bob >bob@example.com<", nullptr, nullptr, "Unbalanced angle bracket"},
      {"stray bracket in the name", "B<ob <bob@example.com>", nullptr, nullptr, "Unbalanced angle bracket"},
      // Invalid email user
      {"blank in the user", "bob smith@example.com", nullptr, nullptr, "Invalid email user"},
      {"double dot", "bob..smith@example.com", nullptr, nullptr, "Invalid email user"},
      {"leading dot", "<.bob@example.com>", nullptr, nullptr, "Invalid email user"},
      {"non-ASCII user", "zoë@example.com", nullptr, nullptr, "Invalid email user"},
      {"user over 64", std::string(65, 'a') + "@example.com", nullptr, nullptr, "Invalid email user"},
      // Invalid email domain
      {"underscore", "bob@ex_ample.com", nullptr, nullptr, "Invalid email domain"},
      {"hyphen at a label's edge", "bob@-example.com", nullptr, nullptr, "Invalid email domain"},
      {"empty label", "bob@example..com", nullptr, nullptr, "Invalid email domain"},
      {"trailing dot", "bob@example.com.", nullptr, nullptr, "Invalid email domain"},
      {"non-ASCII domain", "bob@exämple.com", nullptr, nullptr, "Invalid email domain"},
      {"bad literal", "bob@[300.1.1.1]", nullptr, nullptr, "Invalid email domain"},
      // Invalid input
      {"text after the address", "Bob <bob@example.com> extra", nullptr, nullptr, "Invalid input"},
      {"two addresses", "<a@example.com> <b@example.com>", nullptr, nullptr, "Invalid input"},
      {"header injection", "Bob\r\nBcc: x@example.com <bob@example.com>", nullptr, nullptr, "Invalid input"},
      {"tab", "bob@example.com\t", nullptr, nullptr, "Invalid input"},
      {"NUL", std::string("bob@exam\0ple.com", 16), nullptr, nullptr, "Invalid input"},
      {"C1 control", "Bob\xC2\x85 <bob@example.com>", nullptr, nullptr, "Invalid input"},
      {"broken UTF-8", "B\xC3 <bob@example.com>", nullptr, nullptr, "Invalid input"},
  };
  // SCOPED_TRACE adds the case's name to every failure inside this loop, so one failing case among
  // forty can be told apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_mailbox(c.text);
    if (c.reason) {
      // gtest builds the streamed message only when the assertion fails, and here that means the
      // parse succeeded, so m->address is readable and shows what was wrongly accepted.
      ASSERT_FALSE(m) << m->address;
      EXPECT_EQ(m.error().text, c.reason);
    } else {
      // Likewise m.error() is only read when parsing failed, so the error exists whenever this
      // message is built.
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(m->name, c.display);
      EXPECT_EQ(m->address, c.address);
    }
  }
}

// sender builds the From mailbox out of the fromName and fromEmail settings, and its errors put
// "Sender address looks wrong: " before the parser's own reason.
TEST(MailAddress, SenderIsTheNameAndAddressOfTheSettings) {
  SmtpConfig c{"mail.example.com", 465, "ssl", "zoe", R"(Zoë "Z" O'Brien, Photo)", "zoe@example.com"};
  auto from = sender(c);
  ASSERT_TRUE(from) << from.error().text;
  EXPECT_EQ(from->name, R"(Zoë "Z" O'Brien, Photo)");
  EXPECT_EQ(from->address, "zoe@example.com");
  // An empty name is not an error; the sender is then a bare address with an empty display name.
  c.fromName = "";
  EXPECT_EQ(sender(c)->name, "");
  c.fromEmail = "studio";
  EXPECT_EQ(sender(c).error().text, "Sender address looks wrong: Missing domain or user");
  c.fromEmail = "zoe@example.com";
  // A line break in the name is refused with the parser's "Invalid input", so the name is checked
  // along with the address, not only the address.
  c.fromName = "Zoë\nBcc: x@example.com";
  EXPECT_EQ(sender(c).error().text, "Sender address looks wrong: Invalid input");
}

// ---- records ----

// An address header's reading: [[display name, address]].
json one(const std::string& name, const std::string& address) { return json::array({json::array({name, address})}); }

// Takes j by value and merges patch's top-level keys into that copy with json::update, which
// overwrites keys already there; with(config, {{"port", 70000}}) changes only the port and leaves
// config itself as it was.
json with(json j, const json& patch) {
  j.update(patch);
  return j;
}

// Runs a registered command the way the dispatcher would. An unknown name is recorded as a failure
// and gives a default answer. Otherwise calls::make builds the invocation and a handle,
// lib::run_command runs it, and calls::settle turns the handle into the answer.
calls::answer call(const char* name, json args) {
  const auto* c = lib::find_command(name);
  EXPECT_NE(c, nullptr) << name;
  if (!c) return {};
  auto [inv, answered] = calls::make(name, std::move(args));
  lib::run_command(*c, inv);
  return calls::settle(answered);
}

// A record whose JSON decodes gets as far as the recipient check and fails there; one that does
// not decode fails earlier, with an answer that names the argument and the field.
TEST(MailRecords, OptionalFieldsMayBeNullOrAbsentAndBadFieldsAreNamed) {
  const json config = {{"host", "mail.example.com"}, {"port", 465},       {"security", "ssl"},
                       {"username", "zoe"},          {"fromName", "Zoë"}, {"fromEmail", "zoe@example.com"}};
  json email = {{"to", "nobody"},        {"subject", "s"},       {"text", "t"},
                {"html", nullptr},       {"replyTo", nullptr},   {"listUnsubscribe", nullptr},
                {"messageId", nullptr},  {"inReplyTo", nullptr}, {"references", nullptr},
                {"attachments", nullptr}};
  // Both reach the command, which stops at the recipient before the keychain or the network.
  for (const json& e : {email, json{{"to", "nobody"}, {"subject", "s"}, {"text", "t"}}}) {
    // The recipient "nobody" has no @, so a decoded record always stops on this error, and getting
    // this error shows the null or absent optional fields were accepted.
    auto a = call("smtp_send", {{"config", config}, {"email", e}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Recipient address looks wrong: Missing domain or user");
  }

  // Records that fail to decode. key is "config" or "email" for the argument at fault, and says is
  // a piece of the decoder's wording that must appear somewhere in the answer.
  struct case_ {
    const char* name;
    json config;
    json email;
    const char* key;   // the argument named in the answer
    const char* says;  // and the words that name the field
  } cases[] = {
      {"missing to", config, {{"subject", "s"}, {"text", "t"}}, "email", "'to'"},
      {"port too large", with(config, {{"port", 70000}}), email, "config",
       "port must be a whole number from 0 to 65535"},
      {"subject not text", config, with(email, {{"subject", 5}}), "email", "subject must be text"},
      {"html not text", config, with(email, {{"html", 1}}), "email", "html must be text or null"},
      {"attachment field", config, with(email, {{"attachments", json::array({json{{"filename", 1}}})}}), "email",
       "filename must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("smtp_send", {{"config", c.config}, {"email", c.email}});
    EXPECT_FALSE(a.ok);
    // rfind with position 0 can only match at the start, so this checks the payload begins with
    // the invalid-args prefix for the named argument.
    EXPECT_EQ(a.payload.rfind("invalid args `" + std::string(c.key) + "` for command `smtp_send`", 0), 0u) << a.payload;
    EXPECT_NE(a.payload.find(c.says), std::string::npos) << a.payload;
  }
}

// ---- the message ----

SmtpConfig studio() { return {"mail.example.com", 465, "ssl", "zoe", R"(Zoë "Z" O'Brien, Photo)", "zoe@example.com"}; }

// OutgoingAttachment carries its content as Base64 text, so the tests write raw bytes and encode
// them here.
OutgoingAttachment attachment(std::string filename, std::string type, const std::string& bytes) {
  return {std::move(filename), std::move(type), fw::base64_encode(bytes)};
}

// Removes the CR of each CRLF, starting the search again from the front after every erase;
// "a\r\nb" becomes "a\nb" and a lone CR is left alone. Decoded parts are compared with the LF
// texts the tests started from.
std::string lf(std::string s) {
  for (std::size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
  return s;
}

// Composes with the studio settings and the fixed time. On failure it records the error and
// returns null, which callers check with is_null. On success the raw message must pass the line
// checks, is handed out through data when asked, and is read back by the Python reader, which must
// report an empty list of defects.
json composed(const OutgoingEmail& e, std::string* data = nullptr) {
  auto m = compose(studio(), e, fixed_time);
  if (!m) {
    ADD_FAILURE() << m.error().text;
    return nullptr;
  }
  EXPECT_TRUE(mail_inspect::well_formed_lines(m->data));
  if (data) *data = m->data;
  auto j = mail_inspect::read(m->data);
  EXPECT_EQ(j["defects"], json::array()) << m->data;
  return j;
}

// One message with every optional header filled, checked for header order, for raw values sent
// unchanged, and for encoded texts and mailboxes decoding back to what was given.
TEST(MailMessage, HeadersGoOutInOrderAndReadBack) {
  OutgoingEmail e;
  e.to = "Bob Smith <bob@example.com>";
  e.subject = R"(Grüße — new photos 📷 for "Salt & Ember")";
  e.text = "Hello";
  e.html = "<p>Hello</p>";
  e.replyTo = "Studio Desk, Bookings <desk@example.com>";
  e.listUnsubscribe = "<mailto:desk@example.com?subject=unsubscribe>";
  e.messageId = "<abcdefghijkmnpqrstuvwxyz.vistrel@example.com>";
  e.inReplyTo = "<orig@client.example>";
  e.references = "<first@client.example>  <orig@client.example>";
  auto j = composed(e);
  ASSERT_FALSE(j.is_null());
  // The expected order: From, To, Subject, the thread ids, Reply-To and List-Unsubscribe as
  // supplied, then Date and the MIME headers that compose adds.
  EXPECT_EQ(j["names"], json({"From", "To", "Subject", "Message-ID", "In-Reply-To", "References", "Reply-To",
                              "List-Unsubscribe", "Date", "MIME-Version", "Content-Type"}));
  // Raw values go out byte for byte, angle brackets and double blank included.
  EXPECT_EQ(j["raw"]["Message-ID"], *e.messageId);
  EXPECT_EQ(j["raw"]["In-Reply-To"], *e.inReplyTo);
  EXPECT_EQ(j["raw"]["References"], *e.references);
  EXPECT_EQ(j["raw"]["List-Unsubscribe"], *e.listUnsubscribe);
  // The Date header must stand for exactly the instant passed to compose.
  EXPECT_EQ(j["date"], fixed_time);
  EXPECT_EQ(j["subject"], e.subject);
  // Address headers read back as [[display name, address]]; the name holds quotes, a comma and an
  // apostrophe and must still parse as a single mailbox.
  EXPECT_EQ(j["from"], one(R"(Zoë "Z" O'Brien, Photo)", "zoe@example.com"));
  EXPECT_EQ(j["to"], one("Bob Smith", "bob@example.com"));
  EXPECT_EQ(j["replyTo"], one("Studio Desk, Bookings", "desk@example.com"));

  // Empty optional texts count as absent: no Message-ID of our own, nor any other.
  OutgoingEmail bare{"bob@example.com", "Hi", "Hello", "", "", "", "", "", "", std::vector<OutgoingAttachment>{}};
  // Every optional text here is empty and the attachment list is empty, so none of the optional
  // headers may appear.
  j = composed(bare);
  // A message with no html part and no attachments is a single text/plain part, so its own
  // Content-Transfer-Encoding sits among the top-level headers, which it does not in the multipart
  // message above.
  EXPECT_EQ(j["names"],
            json({"From", "To", "Subject", "Date", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(j["raw"]["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(j["to"], one("", "bob@example.com"));
}

// Each mix of html and attachments must give the expected MIME tree. The leaves, in order, are the
// plain text, then the html when present, then each attachment in the order given.
TEST(MailMessage, BodyShapes) {
  // Lines of a lone dot, a line that starts with a dot, a trailing blank and non-ASCII text must
  // all survive the encoding unchanged.
  const std::string text =
      "Hi Bob,\n\nThe photos are ready.\n.\n.A line that starts with a dot\ntrailing blank \n— Zoë";
  const std::string html = "<p>Hi Bob,</p>\n<p>The photos are <b>ready</b> — Zoë</p>";
  const auto invite = attachment("invite.ics", "text/calendar; method=REQUEST; charset=UTF-8",
                                 "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n");
  // 3000 pseudo-random bytes, NUL and high bytes included, from a fixed seed so every run sends
  // the same attachment.
  std::string pdf(3000, '\0');
  std::mt19937 rng(1);
  for (auto& b : pdf) b = static_cast<char>(rng());
  const auto contract = attachment("Contract (final).pdf", "application/pdf", pdf);

  // html and attachments are optional, so a case can leave a field out or give it empty; the first
  // two cases show both come out as plain text only.
  struct case_ {
    const char* name;
    std::optional<std::string> html;
    std::optional<std::vector<OutgoingAttachment>> attachments;
    const char* shape;
  } cases[] = {
      {"text only", std::nullopt, std::nullopt, "text/plain"},
      {"empty html and empty list", "", std::vector<OutgoingAttachment>{}, "text/plain"},
      {"html", html, std::nullopt, "multipart/alternative(text/plain,text/html)"},
      {"attachment without html", std::nullopt, std::vector{invite},
       "multipart/mixed(multipart/alternative(text/plain),text/calendar)"},
      {"html and two attachments", html, std::vector{invite, contract},
       "multipart/mixed(multipart/alternative(text/plain,text/html),text/calendar,application/pdf)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Aggregate initialisation fills to, subject, text and html in that order.
    OutgoingEmail e{"bob@example.com", "Photos", text, c.html};
    e.attachments = c.attachments;
    auto j = composed(e);
    ASSERT_FALSE(j.is_null());
    const json& body = j["body"];
    EXPECT_EQ(mail_inspect::shape(body), c.shape);

    // Walk to the plain and html parts and the attachments.
    std::vector<json> leaves;
    // A depth-first walk that collects the leaves in document order, so their indices follow the
    // layout the expected shape describes.
    std::function<void(const json&)> walk = [&](const json& p) {
      if (p.contains("parts"))
        for (const auto& q : p["parts"]) walk(q);
      else
        leaves.push_back(p);
    };
    walk(body);
    ASSERT_GE(leaves.size(), 1u);
    EXPECT_EQ(leaves[0]["charset"], "utf-8");
    EXPECT_EQ(lf(mail_inspect::bytes(leaves[0])), text);
    std::size_t next = 1;
    // An empty html string counts as absent, so only a non-empty one adds a second leaf.
    if (c.html && !c.html->empty()) {
      EXPECT_EQ(leaves[1]["type"], "text/html");
      EXPECT_EQ(leaves[1]["charset"], "utf-8");
      EXPECT_EQ(lf(mail_inspect::bytes(leaves[1])), html);
      next = 2;
    }
    const auto files = c.attachments.value_or(std::vector<OutgoingAttachment>{});
    // An exact count, so an extra or missing leaf fails here before the loop below indexes past
    // the end.
    ASSERT_EQ(leaves.size(), next + files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
      const json& f = leaves[next + k];
      EXPECT_EQ(f["disposition"], "attachment");
      EXPECT_EQ(f["filename"], files[k].filename);
      // Each attachment must decode to the same bytes as the Base64 it was given.
      EXPECT_EQ(mail_inspect::bytes(f), fw::base64_decode(files[k].base64).value());
    }
  }
}

// Each value here is far longer than the 998-octet line limit or full of non-ASCII. The message
// must still pass the line checks and read back unchanged.
TEST(MailMessage, LongAndForeignValuesStayWithinTheLineLimit) {
  std::string words;
  for (int i = 0; i < 300; ++i) words += "Grüße ";
  std::string refs;
  for (int i = 0; i < 200; ++i) refs += (i ? " <" : "<") + std::to_string(i) + "abcdefghijklmnop@client.example>";
  std::string html = "<p>";
  // 4000 pieces mixing '=' signs, blanks, tabs and non-ASCII with no line break at all, so the
  // encoded html has to be split into lines.
  for (int i = 0; i < 4000; ++i) html += i % 7 ? "ab=c " : "é\t";
  html += "</p>";
  std::string text;
  // Three lines of about 2000 octets, each starting with a dot and ending in a blank before its
  // LF.
  for (int i = 0; i < 3; ++i) text += "." + std::string(2000, 'x') + " \n";
  std::string filename;
  for (int i = 0; i < 30; ++i) filename += "Ünïcödé \"quoted\" ";
  filename += ".pdf";

  OutgoingEmail e;
  std::string foreign_name;
  for (int i = 0; i < 40; ++i) foreign_name += "Zoë Ö'Brien, ";
  // A display name of one 1000-octet word with no blank in it, so it can't be split at a blank.
  e.to = std::string(1000, 'N') + " <bob@example.com>";
  e.replyTo = "\"" + foreign_name + "\" <desk@example.com>";
  e.subject = words + std::string(3000, 'x');
  e.text = text;
  e.html = html;
  e.references = refs;
  e.attachments = std::vector{attachment(filename, "application/pdf", std::string(5000, '\xff')),
                              attachment(std::string(200, 'f') + ".txt", "text/plain", "x")};
  std::string data;
  auto j = composed(e, &data);
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j["subject"], e.subject);
  // Decoded headers join the folded lines again, so the long name must come back whole.
  EXPECT_EQ(j["decoded"]["To"], std::string(1000, 'N') + " <bob@example.com>");
  // The reader drops the quotes around the display name, which is why the expected value has none.
  EXPECT_EQ(j["decoded"]["Reply-To"], foreign_name + " <desk@example.com>");
  // Compared raw, so folding the 200 ids may add nothing that survives unfolding.
  EXPECT_EQ(j["raw"]["References"], refs);
  const json& parts = j["body"]["parts"];
  // lf is applied to both sides, since the text already had LF line ends; the html had no line
  // breaks to begin with and must decode to exactly what was given.
  EXPECT_EQ(lf(mail_inspect::bytes(parts[0]["parts"][0])), lf(text));
  EXPECT_EQ(mail_inspect::bytes(parts[0]["parts"][1]), html);
  EXPECT_EQ(parts[1]["filename"], filename);
  EXPECT_EQ(parts[2]["filename"], std::string(200, 'f') + ".txt");
}

// One calendar invitation, its Base64 or type spoilt as a case needs.
std::vector<OutgoingAttachment> invite(std::string base64 = "QkVHSU46VkNBTEVOREFS",
                                       std::string type = "text/calendar; method=REQUEST; charset=UTF-8") {
  // A single attachment named invite.ics. The default Base64 and type are ones compose accepts, so
  // a case spoils only the argument it needs.
  return {{"invite.ics", std::move(type), std::move(base64)}};
}

// Most cases spoil two fields, and the expected error names the one checked first. Together they
// give the order: sender, recipient, subject, Message-ID, Reply-To, List-Unsubscribe, then each
// attachment's Base64 before its type.
TEST(MailMessage, RefusesBeforeAnyConnectionInOrder) {
  const OutgoingEmail good{"Bob <bob@example.com>", "Photos", "Hello"};
  struct case_ {
    const char* name;
    // A std::function, so the generic lambdas below, with their auto parameters, can be stored as
    // one type.
    std::function<void(SmtpConfig&, OutgoingEmail&)> change;
    const char* error;
  } cases[] = {
      {"sender first", [](auto& c, auto& e) { c.fromEmail = "studio", e.to = "nobody"; },
       "Sender address looks wrong: Missing domain or user"},
      {"recipient before the headers", [](auto&, auto& e) { e.to = "Bob <bob@example.com", e.subject = "a\nb"; },
       "Recipient address looks wrong: Unbalanced angle bracket"},
      {"subject before the ids", [](auto&, auto& e) { e.subject = "a\nb", e.messageId = "<a\r\n@b>"; },
       "The subject holds a line break or control character."},
      {"non-ASCII id", [](auto&, auto& e) { e.messageId = "<é@example.com>"; },
       "The Message-ID holds a character other than plain ASCII."},
      {"id too long to fold", [](auto&, auto& e) { e.messageId = "<" + std::string(1200, 'x') + "@example.com>"; },
       "The Message-ID holds a word too long for a mail header line."},
      {"reply-to parsed", [](auto&, auto& e) { e.replyTo = "desk@"; }, "Reply-to looks wrong: Missing domain or user"},
      {"reply-to before attachments",
       [](auto&, auto& e) { e.replyTo = "desk@ex ample.com", e.attachments = invite("!"); },
       "Reply-to looks wrong: Invalid email domain"},
      {"list-unsubscribe before attachments",
       [](auto&, auto& e) { e.listUnsubscribe = "<mailto:dësk@example.com>", e.attachments = invite("!"); },
       "The List-Unsubscribe header holds a character other than plain ASCII."},
      {"bad Base64", [](auto&, auto& e) { e.attachments = invite("QUJD*A=="); },
       "Attachment invite.ics is unreadable: character 5 is not Base64"},
      {"cut Base64", [](auto&, auto& e) { e.attachments = invite("QUJDR"); },
       "Attachment invite.ics is unreadable: its length does not fit Base64"},
      {"Base64 before the type", [](auto&, auto& e) { e.attachments = invite("@", "x"); },
       "Attachment invite.ics is unreadable: character 1 is not Base64"},
      {"bad type", [](auto&, auto& e) { e.attachments = invite("QUJD", "calendar"); },
       "Attachment type looks wrong: expected type/subtype"},
      {"the second attachment",
       [](auto&, auto& e) {
         // The first attachment is valid, so the error can only come from the second, which shows
         // every attachment is checked, not just the first.
         e.attachments = invite();
         e.attachments->push_back(invite("QUJD", "text/calendar; method")[0]);
       },
       "Attachment type looks wrong: parameter 1 has no value"},
  };
  // A fresh copy of the settings and the message for each case, so one case's change can't reach
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpConfig config = studio();
    OutgoingEmail e = good;
    c.change(config, e);
    auto m = compose(config, e, fixed_time);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
  }
}

// A header injection is refused for every header the caller fills, whatever the control character.
TEST(MailMessage, RefusesControlCharactersInEveryHeader) {
  // put is a plain function pointer; captureless lambdas convert to it.
  struct case_ {
    const char* name;
    void (*put)(OutgoingEmail&, const std::string&);
    const char* error;
  } cases[] = {
      {"subject", [](OutgoingEmail& e, const std::string& v) { e.subject = v; },
       "The subject holds a line break or control character."},
      {"message id", [](OutgoingEmail& e, const std::string& v) { e.messageId = v; },
       "The Message-ID holds a line break or control character."},
      {"in-reply-to", [](OutgoingEmail& e, const std::string& v) { e.inReplyTo = v; },
       "The In-Reply-To header holds a line break or control character."},
      {"references", [](OutgoingEmail& e, const std::string& v) { e.references = v; },
       "The References header holds a line break or control character."},
      {"reply-to", [](OutgoingEmail& e, const std::string& v) { e.replyTo = v; },
       "The reply-to address holds a line break or control character."},
      {"list-unsubscribe", [](OutgoingEmail& e, const std::string& v) { e.listUnsubscribe = v; },
       "The List-Unsubscribe header holds a line break or control character."},
      {"file name",
       [](OutgoingEmail& e, const std::string& v) { e.attachments = std::vector{attachment(v, "text/plain", "x")}; },
       "An attachment's file name holds a line break or control character."},
  };
  // CRLF, LF, CR, tab, NUL, ESC, DEL and the two-byte UTF-8 form of a C1 control; tab is refused
  // here too, although a header line may be folded at blanks.
  const std::string bad[] = {"\r\n", "\n", "\r", "\t", std::string(1, '\0'), "\x1b", "\x7f", "\xC2\x85"};
  for (const auto& c : cases) {
    for (const auto& b : bad) {
      // The trace shows the last byte as a number because most of these bytes don't print; "\r\n"
      // shows 10 and the C1 control shows 133.
      SCOPED_TRACE(std::string(c.name) + " with byte " + std::to_string(static_cast<unsigned char>(b.back())));
      OutgoingEmail e{"bob@example.com", "Photos", "Hello"};
      // A value that would be valid on its own, followed by the control and a Bcc line that would
      // become a header of its own if the value went out as written.
      c.put(e, "<a@example.com>" + b + "Bcc: eve@example.com");
      auto m = compose(studio(), e, fixed_time);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, c.error);
    }
  }
  // The recipient and the sender are refused by the parser.
  OutgoingEmail e{"bob@example.com\r\nBcc: eve@example.com", "Photos", "Hello"};
  // The recipient goes through parse_mailbox, so its error is the parser's reason behind the
  // recipient prefix.
  EXPECT_EQ(compose(studio(), e, fixed_time).error().text, "Recipient address looks wrong: Invalid input");
}

// Each type goes on a one-byte attachment. A refused type must give the reason behind "Attachment
// type looks wrong: ", and an accepted one must appear in the message.
TEST(MailMessage, AttachmentTypes) {
  struct case_ {
    const char* type;
    const char* reason;  // nullptr: accepted and sent as written, outer blanks trimmed
  } cases[] = {
      {"text/calendar; method=REQUEST; charset=UTF-8", nullptr},
      {"application/pdf", nullptr},
      {"  image/jpeg ; name=\"a b;c.jpg\" ;", nullptr},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", nullptr},
      {"", "it is empty"},
      {"text", "expected type/subtype"},
      {"text/", "expected type/subtype"},
      {"/plain", "expected type/subtype"},
      {"text/plain junk", "unexpected text after the type"},
      {"text/plain; =utf-8", "parameter 1 has no name"},
      {"text/plain; a=1; b=\"x", "parameter 2 has an unclosed quote"},
      {"multipart/mixed; boundary=x", "a multipart type can't be an attachment"},
      {"Message/rfc822", "a message type can't be an attachment"},
      {"text/plain; name=\"é\"", "it holds a control or non-ASCII character"},
      {"text/plain\r\nBcc: eve@example.com", "it holds a control or non-ASCII character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    OutgoingEmail e{"bob@example.com", "Photos", "Hello"};
    // The file name and content are plain, so only the type can cause a refusal.
    e.attachments = std::vector{attachment("a.bin", c.type, "x")};
    auto m = compose(studio(), e, fixed_time);
    if (c.reason) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, "Attachment type looks wrong: " + std::string(c.reason));
    } else {
      ASSERT_TRUE(m) << m.error().text;
      // Trims blanks at both ends only: "  image/jpeg ; name=\"a b;c.jpg\" ;" becomes "image/jpeg
      // ; name=\"a b;c.jpg\" ;", keeping the inner blank and the final semicolon. Every accepted
      // case has a character other than a blank, so both finds succeed.
      std::string_view t = c.type;
      t.remove_prefix(t.find_first_not_of(' '));
      t.remove_suffix(t.size() - 1 - t.find_last_not_of(' '));
      // The header must sit between CRLFs with nothing changed, so each accepted type has to go
      // out on one unfolded line.
      EXPECT_NE(m->data.find("\r\nContent-Type: " + std::string(t) + "\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vistrel::mail
