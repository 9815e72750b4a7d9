// One reply's whole way: smtp_send through the SMTP peer, which hands a message for
// "USER@inbox.test" to dovecot, then imap_fetch finds it in USER's INBOX with its thread headers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "inbox/inbox.hpp"
#include "keyring_hold.hpp"
#include "mail/mail.hpp"
#include "secrets/secrets.hpp"

namespace {

using namespace vistrel;

TEST(MailRoundTrip, ASentReplyArrivesWithItsThreadHeaders) {
  if (!std::getenv("VISTREL_MAIL_PEERS")) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start the mail peers to run this";
  const vistrel::test::keyring_hold keyring{{"smtp_password"}, {"imap_password"}};
  ASSERT_TRUE(secrets::secret_set("smtp_password", "vtest-pw"));
  ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
  const std::string user = "roundtrip-" + std::to_string(std::random_device{}() % 1000000000);

  mail::SmtpConfig smtp{"localhost", 10465, "ssl", "vtest", "Ana Lima", "ana@studio.test"};
  mail::OutgoingEmail email;
  email.to = "Sam Ortiz <" + user + "@inbox.test>";
  email.subject = "Re: Spring menu photos, café";
  email.text = "Thursday works.\n\nAna";
  email.messageId = "<AbC123.vistrel@studio.test>";
  email.inReplyTo = "<First@Client.Test>";
  email.references = "<Zero@client.test> <First@Client.Test>";
  auto sent = mail::smtp_send(smtp, email);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(*sent, "Queued as Q001 OK id=Q001");

  const inbox::ImapConfig imap{"localhost", 10993, user};
  // Kept because it answers a message we know, as a client's reply to a pitch would be.
  const inbox::Known known{{}, {}, {"first@client.test"}};
  // The peer hands the message on as it answers; give dovecot a moment.
  std::optional<inbox::InboxResult> found;
  for (int i = 0; i < 50 && !found; ++i) {
    auto r = inbox::imap_fetch(imap, 0, 0, "01-Jan-2020", known);
    ASSERT_TRUE(r) << r.error().text;
    if (!r->messages.empty()) found = *r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(found) << "the message never reached the INBOX";
  ASSERT_EQ(found->messages.size(), 1u);
  const auto& m = found->messages[0];
  EXPECT_EQ(m.messageId, "AbC123.vistrel@studio.test");
  EXPECT_EQ(m.fromEmail, "ana@studio.test");
  EXPECT_EQ(m.fromName, "Ana Lima");
  EXPECT_EQ(m.subject, "Re: Spring menu photos, café");
  EXPECT_EQ(m.inReplyTo, (std::vector<std::string>{"first@client.test", "zero@client.test", "first@client.test"}));
  EXPECT_EQ(m.text.find("Thursday works."), 0u) << m.text;
  EXPECT_NE(m.text.find("Ana"), std::string::npos) << m.text;
  ASSERT_EQ(m.others.size(), 1u);
  EXPECT_EQ(m.others[0].email, user + "@inbox.test");
  EXPECT_EQ(m.others[0].name, "Sam Ortiz");
}

}  // namespace
