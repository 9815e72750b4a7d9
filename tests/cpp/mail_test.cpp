// smtp_send and smtp_test against the aiosmtpd peers (tests/peers/smtp.sh, announced by
// VISTREL_MAIL_PEERS), and against small fake servers on loopback for what the peers can't show:
// a server that stalls, one without STARTTLS, and the choice between PLAIN and LOGIN.

#include "mail/mail.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fw/base64.hpp"
#include "keyring_hold.hpp"
#include "loopback_http.hpp"
#include "mail_inspect.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::mail {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Returns null when the variable is unset; otherwise it is the peers' folder, which holds
// `received/` for delivered mail and the `srv.crt`/`srv.key` pair used by `script_server`.
const char* peers() { return std::getenv("VISTREL_MAIL_PEERS"); }

// Collapses a result to its success text or its error text, so one `EXPECT_EQ` can check either
// outcome against a single expected string.
std::string said(const fw::result<std::string>& r) { return r ? *r : r.error().text; }

// A recipient no other test uses, so its folder of received mail is this test's alone.
std::string unique_recipient(const std::string& local) {
  // Shared by every call in this process; the process id is added as well, so runs that share one
  // peer folder get different names too.
  static std::atomic<int> n{0};
  return local + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "@example.com";
}

// The one message the peer kept for this recipient.
std::string received(const std::string& recipient) {
  // Only `1.eml` is read, which is why each case asks for a fresh recipient rather than reusing
  // one.
  const fs::path file = fs::path(peers()) / "received" / recipient / "1.eml";
  std::ifstream in(file, std::ios::binary);
  // `ADD_FAILURE` marks the test failed but goes on, so the caller gets an empty string rather
  // than an exception.
  if (!in) ADD_FAILURE() << "nothing received at " << file;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test stores "vtest-pw" as the SMTP password in `SetUp`. Every recipient handed out through
// `recipient()` is recorded, so `TearDown` can delete the folders the peer wrote.
class Mail : public testing::Test {
 protected:
  vistrel::test::keyring_hold keyring_{{"smtp_password"}};
  void SetUp() override {
    // `TearDown` still runs after a skip here, but `recipients_` is empty then, so `peers()` is
    // never turned into a path while null.
    if (!peers()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: the test command starts the mail peers";
    ASSERT_TRUE(secrets::secret_set("smtp_password", "vtest-pw"));
  }
  void TearDown() override {
    // Removes each delivered-mail folder this test created, so the peer's folder does not grow
    // from run to run.
    for (const auto& r : recipients_) fs::remove_all(fs::path(peers()) / "received" / r);
  }

  std::string recipient(const std::string& local) {
    recipients_.push_back(unique_recipient(local));
    return recipients_.back();
  }

  // The display name mixes quotes, a comma, an apostrophe and a non-ASCII letter, so the From
  // header needs quoting and encoding. `IdsAndForeignTextSurviveTheServer` checks that it comes
  // back intact.
  static SmtpConfig config(std::uint16_t port, std::string security = "ssl") {
    return {"localhost", port, std::move(security), "vtest", "Zoë \"Z\" O'Brien, Photo", "zoe@example.com"};
  }

 private:
  std::vector<std::string> recipients_;
};

TEST_F(Mail, SendsEachBodyShapeAndAnswersTheFinalReplyJoined) {
  // Lines that start with a dot must survive the transparency rule of DATA.
  const std::string text = "Hi Bob,\n.\n..two dots\n.A line that starts with a dot\n— Zoë\n";
  const std::string html = "<p>Hi Bob,</p>\n.<p>The photos are ready.</p>";
  const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n.END\r\nEND:VCALENDAR\r\n";
  // `shape` is the string `mail_inspect::shape` gives for the parsed body, with nested multiparts
  // written as name(children).
  struct case_ {
    const char* name;
    std::uint16_t port;
    const char* security;
    bool with_html;
    bool with_invite;
    const char* shape;
  } cases[] = {
      {"plain over STARTTLS", 10587, "starttls", false, false, "text/plain"},
      {"html alternative", 10465, "ssl", true, false, "multipart/alternative(text/plain,text/html)"},
      {"branded with the invitation", 10465, "ssl", true, true,
       "multipart/mixed(multipart/alternative(text/plain,text/html),text/calendar)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recipient per case, so `received()` finds this case's message as `1.eml`.
    const std::string to = recipient("shape");
    OutgoingEmail e{"Bob <" + to + ">", "New photos", text};
    if (c.with_html) e.html = html;
    if (c.with_invite)
      e.attachments = std::vector<OutgoingAttachment>{
          {"invite.ics", "text/calendar; method=REQUEST; charset=UTF-8", fw::base64_encode(ics)}};
    auto sent = smtp_send(config(c.port, c.security), e);
    ASSERT_TRUE(sent) << sent.error().text;
    // The whole reply text is compared exactly, so any change in how `smtp_send` builds its
    // success text from the server's reply shows here.
    EXPECT_EQ(*sent, "Queued as Q001 OK id=Q001");

    const auto j = mail_inspect::read(received(to));
    ASSERT_FALSE(j.is_null());
    EXPECT_EQ(j["defects"], json::array());
    EXPECT_EQ(mail_inspect::shape(j["body"]), c.shape);
    // With an invitation the text part sits two levels down (mixed, then alternative, then plain).
    // With HTML alone it is the first part of the alternative; otherwise the body itself is the
    // text.
    const json& plain = c.with_invite ? j["body"]["parts"][0]["parts"][0]
                        : c.with_html ? j["body"]["parts"][0]
                                      : j["body"];
    std::string decoded = mail_inspect::bytes(plain);
    // Removes the CR of each CRLF so the decoded text matches `text`, which uses bare LF. For
    // example, "Hi Bob,\r\n" becomes "Hi Bob,\n". Each pass searches again from the start.
    for (std::size_t at; (at = decoded.find("\r\n")) != std::string::npos;) decoded.erase(at, 1);
    EXPECT_EQ(decoded, text);
    if (c.with_invite) {
      const json& invite = j["body"]["parts"][1];
      EXPECT_EQ(invite["disposition"], "attachment");
      EXPECT_EQ(invite["filename"], "invite.ics");
      // Unlike the text part, the calendar bytes must arrive unchanged, CRLFs and the ".END" line
      // included.
      EXPECT_EQ(mail_inspect::bytes(invite), ics);
      // `rfind(prefix, 0) == 0` is a starts-with test; the header goes on with parameters such as
      // the boundary.
      EXPECT_EQ(j["raw"]["Content-Type"].get<std::string>().rfind("multipart/mixed;", 0), 0u);
    }
  }
}

TEST_F(Mail, IdsAndForeignTextSurviveTheServer) {
  // A subject with umlauts, a dash, an emoji, quotes and an ampersand, which must be encoded for
  // the header and decoded back exactly.
  OutgoingEmail e{recipient("ids"), "Grüße — 📷 \"Salt & Ember\"", "Hello"};
  e.messageId = "<k2m4n6p8q9r3s5t7v2w4x6y8.vistrel@example.com>";
  e.inReplyTo = "<reply-1@client.example>";
  e.references = "<first@client.example> <reply-1@client.example>";
  e.replyTo = "Désk <desk@example.com>";
  e.listUnsubscribe = "<mailto:desk@example.com?subject=unsubscribe>";
  auto sent = smtp_send(config(10465), e);
  ASSERT_TRUE(sent) << sent.error().text;
  const auto j = mail_inspect::read(received(e.to));
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j["raw"]["Message-ID"], *e.messageId);
  EXPECT_EQ(j["raw"]["In-Reply-To"], *e.inReplyTo);
  EXPECT_EQ(j["raw"]["References"], *e.references);
  EXPECT_EQ(j["raw"]["List-Unsubscribe"], *e.listUnsubscribe);
  EXPECT_EQ(j["subject"], e.subject);
  // Address headers parse to a list of [display name, address] pairs.
  EXPECT_EQ(j["from"], json::array({json::array({"Zoë \"Z\" O'Brien, Photo", "zoe@example.com"})}));
  EXPECT_EQ(j["replyTo"], json::array({json::array({"Désk", "desk@example.com"})}));
}

// Only "starttls", exactly, upgrades a plain connection; anything else speaks TLS at once.
TEST_F(Mail, TlsModes) {
  // Two seconds keeps the stalled case short, and the expected text names that same limit. Only
  // `EXPECT`s follow, so the reset after the loop is always reached.
  set_reply_timeout(2s);
  struct case_ {
    const char* security;
    std::uint16_t port;
    const char* result;  // the text, or its start when it ends in "…"
  } cases[] = {
      {"starttls", 10587, "Connected and logged in."},
      {"ssl", 10465, "Connected and logged in."},
      {"tls", 10465, "Connected and logged in."},
      {"STARTTLS", 10465, "Connected and logged in."},
      {"STARTTLS", 10587, "TLS failed: …"},
      {"tls", 10587, "TLS failed: …"},
      // A plain greeting never comes from a port that waits for a TLS handshake.
      {"starttls", 10465, "The server did not answer within 2 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " on " + std::to_string(c.port));
    const std::string got = said(smtp_test(config(c.port, c.security)));
    const std::string want = c.result;
    // The expected text may end in a multi-byte "…". For "TLS failed: …" the cut is at 12, so only
    // the prefix "TLS failed: " must start the answer.
    const auto cut = want.find("…");
    if (cut == std::string::npos)
      EXPECT_EQ(got, want);
    else
      EXPECT_EQ(got.rfind(want.substr(0, cut), 0), 0u) << got;
  }
  // Put back to 60 seconds so later tests do not inherit the short limit.
  set_reply_timeout(60s);
}

TEST_F(Mail, RefusalsCarryTheServersWords) {
  const std::string refused = recipient("refuse");
  // The error keeps a fixed lead-in followed by the server's own code and words.
  EXPECT_EQ(said(smtp_send(config(10465), {"Bob <" + refused + ">", "Hi", "Hello"})),
            "The server refused the recipient: 550 5.1.1 <" + refused + ">: Recipient address rejected: User unknown");

  // A server without PLAIN or LOGIN, and one that says no to NOOP.
  EXPECT_EQ(said(smtp_test(config(10467))), "No compatible authentication mechanism was found");
  EXPECT_EQ(said(smtp_send(config(10467), {recipient("noauth"), "Hi", "Hello"})),
            "No compatible authentication mechanism was found");
  // Port 10466 refuses NOOP. The connection test fails on that, yet the send below still queues,
  // so sending does not need NOOP to succeed.
  EXPECT_EQ(said(smtp_test(config(10466))), "The server answered but the connection test failed.");
  EXPECT_EQ(said(smtp_send(config(10466), {recipient("nonoop"), "Hi", "Hello"})), "Queued as Q001 OK id=Q001");

  keyring_.alone("smtp_password");
  ASSERT_TRUE(secrets::secret_set("smtp_password", "not-the-password"));
  // A wrong password gives the same 535 text both over implicit TLS with `smtp_test` and over
  // STARTTLS with `smtp_send`.
  for (const auto& r :
       {smtp_test(config(10465)), smtp_send(config(10587, "starttls"), {recipient("login"), "Hi", "Hello"})})
    EXPECT_EQ(said(r), "The server refused the login: 535 5.7.8 Authentication credentials invalid");
}

// ---- without the peers ----

SmtpConfig loopback_config(std::uint16_t port, const char* security) {
  // A literal address, so no name lookup is involved with the fake servers.
  return {"127.0.0.1", port, security, "vtest", "Zoë", "zoe@example.com"};
}

// Counts connections and says nothing on them until the client gives up.
struct silent_server {
  std::atomic<int> connections{0};
  // Runs once per accepted connection and never writes, so any client waits until its own
  // deadline.
  loopback::connection_server server{[this](int fd, const std::atomic<bool>& stopping) {
    // `AMissingPasswordStopsTheTestAtOnceAndTheSendAfterTheMessage` relies on this count staying
    // at zero.
    ++connections;
    char c;
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      // Polls in 20 ms steps so a stop is seen quickly. The peek leaves the client's bytes unread,
      // so nothing is answered; the handler returns only on stop, on the client closing (a peek of
      // 0) or on an error.
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
    }
  }};
};

TEST(MailKeychain, AMissingPasswordStopsTheTestAtOnceAndTheSendAfterTheMessage) {
  const vistrel::test::keyring_hold keyring{{"smtp_password", true}};
  ASSERT_TRUE(secrets::secret_delete("smtp_password"));
  silent_server server;
  const auto c = loopback_config(server.server.port(), "ssl");
  const std::string missing = "No mailbox password saved yet. Add it in Settings → Sending.";
  EXPECT_EQ(said(smtp_test(c)), missing);
  // Even an empty config gets the missing-password text, so the password check comes before
  // anything in the config is used.
  EXPECT_EQ(said(smtp_test(SmtpConfig{})), missing);
  // The message's own faults come first.
  EXPECT_EQ(said(smtp_send(c, {"bob@", "Hi", "Hello"})), "Recipient address looks wrong: Missing domain or user");
  OutgoingEmail bad_file{"bob@example.com", "Hi", "Hello"};
  bad_file.attachments = std::vector<OutgoingAttachment>{{"a.ics", "text/calendar", "@@"}};
  // "@@" is not Base64, and the error counts characters from 1.
  EXPECT_EQ(said(smtp_send(c, bad_file)), "Attachment a.ics is unreadable: character 1 is not Base64");
  EXPECT_EQ(said(smtp_send(c, {"bob@example.com", "Hi", "Hello"})), missing);
  // None of the calls above opened a connection.
  EXPECT_EQ(server.connections, 0);
}

TEST(MailSession, AStalledServerEndsWithTheTimeOutText) {
  const vistrel::test::keyring_hold keyring{{"smtp_password"}};
  ASSERT_TRUE(secrets::secret_set("smtp_password", "vtest-pw"));
  silent_server server;
  set_reply_timeout(1s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(said(smtp_test(loopback_config(server.server.port(), "starttls"))),
            "The server did not answer within 1 second.");
  EXPECT_EQ(said(smtp_send(loopback_config(server.server.port(), "ssl"), {"bob@example.com", "Hi", "Hello"})),
            "The TLS handshake did not finish within 1 second.");
  set_reply_timeout(60s);
  // The bound is loose: it only shows that both waits ended near their one-second deadline instead
  // of hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A failed connect names the server, as the inbox's texts do.
TEST(MailSession, ConnectFailuresNameTheServer) {
  const vistrel::test::keyring_hold keyring{{"smtp_password"}};
  ASSERT_TRUE(secrets::secret_set("smtp_password", "vtest-pw"));
  // A port with nothing listening, so the connect is refused at once.
  const std::uint16_t closed = loopback::closed_port();
  EXPECT_EQ(said(smtp_test(loopback_config(closed, "ssl"))),
            "Couldn't reach 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  SmtpConfig unknown = loopback_config(465, "ssl");
  unknown.host = "no-such-host.invalid";
  const std::string text = said(smtp_test(unknown));
  // Only the prefix is checked: host and port, then the fixed lead-in; the resolver's own wording
  // after it can vary.
  EXPECT_TRUE(text.starts_with("Couldn't reach no-such-host.invalid:465: The server's name could not be looked up: "))
      << text;
}

// A scripted SMTP server: it greets, then answers each line the client sends with what `answer`
// returns for it, over TLS from the first byte when asked (with the peers' certificate).
class script_server {
 public:
  using answerer = std::function<std::string(const std::string& line)>;

  // `server_` is declared last, so it is constructed after `answer_` and `tls_` are set, and the
  // handler it runs finds them ready.
  script_server(bool tls, answerer answer)
      : answer_(std::move(answer)), tls_(tls), server_([this](int fd, const std::atomic<bool>&) { serve(fd); }) {}

  std::uint16_t port() const { return server_.port(); }

  // Every line the client sent, in order.
  std::vector<std::string> lines() {
    // `serve` appends from the server's connection thread, so reads take the same lock.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve(int fd) {
    // A client that hangs must not hold the test up.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    if (tls_) {
      // The certificate comes from the peers' folder, so TLS cases need `VISTREL_MAIL_PEERS`, as
      // the check in the loop below enforces.
      ctx = SSL_CTX_new(TLS_server_method());
      const std::string dir = peers();
      SSL_CTX_use_certificate_chain_file(ctx, (dir + "/srv.crt").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, (dir + "/srv.key").c_str(), SSL_FILETYPE_PEM);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // When the handshake fails the client gets no greeting, only the connection closing.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return;
      }
    }
    const auto send = [&](const std::string& s) {
      if (ssl)
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      else
        loopback::detail::send_all(fd, s);
    };
    send("220 fake ESMTP\r\n");
    std::string line;
    char c;
    // Reads one byte at a time until EOF, an error or the five-second receive limit, building a
    // line up to each LF.
    while ((ssl ? SSL_read(ssl, &c, 1) : ::recv(fd, &c, 1, 0)) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      // Dropping the CR makes recorded lines compare as plain text, for example "EHLO localhost".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      // QUIT is answered here with 221 and ends the loop, so the answerer never sees it, although
      // it is still recorded.
      send(line == "QUIT" ? "221 Bye\r\n" : answer_(line));
      if (line == "QUIT") break;
      line.clear();
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
  }

  answerer answer_;
  bool tls_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  loopback::connection_server server_;
};

TEST(MailSession, LogsInWithPlainBeforeLoginAndNeverWithoutTls) {
  const vistrel::test::keyring_hold keyring{{"smtp_password", true}};
  ASSERT_TRUE(secrets::secret_set("smtp_password", "pw"));
  // The PLAIN response is Base64 of NUL, user, NUL, password. The explicit length 9 (1+5+1+2)
  // keeps the NULs, which a plain C string would end at.
  const std::string plain = "AUTH PLAIN " + fw::base64_encode(std::string("\0vtest\0pw", 9));
  struct case_ {
    const char* name;
    bool tls;
    const char* auth;  // the EHLO line that offers mechanisms
    const char* result;
    std::vector<std::string> lines;
  } cases[] = {
      {"no STARTTLS offered: no password in plain text",
       false,
       "AUTH PLAIN LOGIN",
       "The server does not offer STARTTLS, so the connection can't be encrypted.",
       {"EHLO localhost", "QUIT"}},
      {"PLAIN preferred whatever the server's order",
       true,
       "AUTH LOGIN PLAIN",
       "Connected and logged in.",
       {"EHLO localhost", plain, "NOOP", "QUIT"}},
      {"LOGIN when PLAIN is missing",
       true,
       "AUTH LOGIN",
       "Connected and logged in.",
       {"EHLO localhost", "AUTH LOGIN", fw::base64_encode("vtest"), fw::base64_encode("pw"), "NOOP", "QUIT"}},
      {"the old AUTH= form",
       true,
       "AUTH=LOGIN",
       "Connected and logged in.",
       {"EHLO localhost", "AUTH LOGIN", fw::base64_encode("vtest"), fw::base64_encode("pw"), "NOOP", "QUIT"}},
      {"neither",
       true,
       "AUTH CRAM-MD5 XOAUTH2",
       "No compatible authentication mechanism was found",
       {"EHLO localhost", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skip ends the whole test, not just this case. The first case needs no TLS, so it still
    // runs without the peers.
    if (c.tls && !peers())
      GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: the fake TLS server uses the peers' certificate";
    // LOGIN asks for the user name, then the password, then answers.
    int login_step = 0;
    script_server server(c.tls, [&](const std::string& line) -> std::string {
      // A multi-line EHLO reply: "250-" lines continue it, and the last "250 " line carries the
      // case's AUTH offer.
      if (line == "EHLO localhost") return "250-fake\r\n250-SIZE 1000000\r\n250 " + std::string(c.auth) + "\r\n";
      // `login_step` follows a LOGIN exchange. "AUTH LOGIN" sets 1 and each later line adds one,
      // so the user name arrives at 2, the password at 3, and 3 is answered with 235 and resets
      // the count.
      if (line == "AUTH LOGIN")
        login_step = 1;
      else if (login_step > 0)
        ++login_step;
      if (login_step == 1) return "334 VXNlcm5hbWU6\r\n";
      if (login_step == 2) return "334 UGFzc3dvcmQ6\r\n";
      // PLAIN carries its credentials on the AUTH line itself, so it is accepted at once.
      if (login_step == 3 || line.rfind("AUTH PLAIN ", 0) == 0) {
        login_step = 0;
        return "235 2.7.0 OK\r\n";
      }
      // Every other line, NOOP included, gets a plain 250.
      return "250 OK\r\n";
    });
    const auto config =
        SmtpConfig{"localhost", server.port(), c.tls ? "ssl" : "starttls", "vtest", "Zoë", "zoe@example.com"};
    EXPECT_EQ(said(smtp_test(config)), c.result);
    // Comparing the whole transcript checks the order of commands. PLAIN is chosen even when LOGIN
    // is listed first, and without STARTTLS no AUTH line is sent at all.
    EXPECT_EQ(server.lines(), c.lines);
  }
}

}  // namespace
}  // namespace vistrel::mail
