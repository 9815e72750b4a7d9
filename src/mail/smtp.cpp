// The SMTP client over net::stream, and the two commands. One connection per call: connect,
// TLS (from the first byte, or STARTTLS when asked for exactly), EHLO, AUTH PLAIN or LOGIN, then
// the message or a NOOP, and QUIT. Every reply is read within the reply time-out.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "fw/base64.hpp"
#include "fw/stop.hpp"
#include "mail/mail.hpp"
#include "net/stream.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::mail {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds connect_timeout{60000};
std::atomic<milliseconds::rep> reply_timeout_ms{60000};

constexpr std::size_t max_reply_line = 8192;
constexpr std::size_t max_reply_lines = 1000;
constexpr std::size_t write_piece = 64 * 1024;  // each piece gets its own write deadline

// One reply, possibly spread over several "250-" lines.
struct reply {
  int code = 0;
  std::vector<std::string> texts;  // each line's text without its code

  bool positive() const { return code >= 200 && code < 300; }

  // The texts joined by single blanks: what a successful send answers.
  std::string text() const {
    std::string out;
    for (const auto& t : texts) {
      if (t.empty()) continue;
      if (!out.empty()) out += ' ';
      out += t;
    }
    return out;
  }

  // The code and text, for a refusal's error.
  std::string shown() const {
    const std::string t = text();
    return std::to_string(code) + (t.empty() ? "" : " " + t);
  }
};

class session {
 public:
  explicit session(net::stream s) : stream_(std::move(s)) {}

  fw::result<reply> read_reply() {
    reply r;
    for (std::size_t n = 0; n < max_reply_lines; ++n) {
      auto line = stream_.read_line(max_reply_line);
      if (!line) return broken(line.error());
      const std::string& l = *line;
      const bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                          std::isdigit(static_cast<unsigned char>(l[1])) &&
                          std::isdigit(static_cast<unsigned char>(l[2]));
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
        return broken(fw::fail("The server sent something that isn't an SMTP reply."));
      r.code = std::stoi(l.substr(0, 3));
      r.texts.push_back(l.size() > 4 ? l.substr(4) : "");
      if (l.size() <= 3 || l[3] == ' ') return r;
    }
    return broken(fw::fail("The server sent a reply that never ends."));
  }

  // The server may take this long over the message itself: mail servers scan it before they
  // answer, and a message reported as failed after it was delivered would be sent again.
  fw::result<reply> read_final_reply() {
    const auto usual = stream_.timeout();
    stream_.set_timeout(usual * 10);
    auto r = read_reply();
    stream_.set_timeout(usual);
    return r;
  }

  fw::result<reply> command(std::string_view line) {
    if (auto w = stream_.write(std::string(line) + "\r\n"); !w) return broken(w.error());
    return read_reply();
  }

  // A command whose refusal ends the session: the reply, or `refused` + the server's words.
  fw::result<reply> expect(std::string_view line, int code, const std::string& refused) {
    auto r = command(line);
    if (!r) return r;
    if (r->code != code && !(code == 250 && r->positive())) return fw::fail(refused + r->shown());
    return r;
  }

  fw::result<void> ehlo() {
    auto r = expect("EHLO localhost", 250, "The server refused our greeting: ");
    if (!r) return r.error();
    capabilities_.assign(r->texts.begin() + 1, r->texts.end());
    return {};
  }

  bool offers(std::string_view keyword) const {
    for (const auto& c : capabilities_) {
      if (c.size() < keyword.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < keyword.size(); ++i)
        same = same && std::toupper(static_cast<unsigned char>(c[i])) == keyword[i];
      if (same && (c.size() == keyword.size() || c[keyword.size()] == ' ')) return true;
    }
    return false;
  }

  // The AUTH mechanisms offered, upper-cased ("AUTH PLAIN LOGIN", or the old "AUTH=PLAIN").
  std::vector<std::string> mechanisms() const {
    std::vector<std::string> out;
    for (const auto& c : capabilities_) {
      if (c.size() < 5) continue;
      std::string up;
      for (char ch : c) up += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (up.rfind("AUTH ", 0) != 0 && up.rfind("AUTH=", 0) != 0) continue;
      std::size_t i = 5;
      while (i < up.size()) {
        const std::size_t end = std::min(up.find(' ', i), up.size());
        if (end > i) out.push_back(up.substr(i, end - i));
        i = end + 1;
      }
    }
    return out;
  }

  fw::result<void> start_tls(const std::string& host) {
    if (auto tls = stream_.start_tls(host); !tls) return broken(tls.error()).error();
    return {};
  }

  fw::result<void> write(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += write_piece)
      if (auto w = stream_.write(bytes.substr(i, write_piece)); !w) return broken(w.error()).error();
    return {};
  }

  // QUIT when the connection still works (its answer does not matter), then close.
  void quit() {
    if (healthy_) (void)command("QUIT");
    stream_.close();
  }

 private:
  // The connection can't be trusted after an I/O failure: no QUIT on it.
  fw::result<reply> broken(fw::failure f) {
    healthy_ = false;
    return f;
  }

  net::stream stream_;
  std::vector<std::string> capabilities_;
  bool healthy_ = true;
};

fw::result<void> log_in(session& s, const smtp_transport& t) {
  const auto offered = s.mechanisms();
  const auto has = [&](const char* m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  const std::string refused = "The server refused the login: ";
  if (has("PLAIN")) {
    const std::string token = fw::base64_encode(std::string(1, '\0') + t.username + '\0' + t.password);
    auto r = s.command("AUTH PLAIN " + token);
    if (r && r->code == 334) r = s.command(token);  // a server that wants the response on its own line
    if (!r) return r.error();
    if (r->code != 235) return fw::fail(refused + r->shown());
    return {};
  }
  if (has("LOGIN")) {
    auto r = s.expect("AUTH LOGIN", 334, refused);
    if (r) r = s.expect(fw::base64_encode(t.username), 334, refused);
    if (r) r = s.expect(fw::base64_encode(t.password), 235, refused);
    if (!r) return r.error();
    return {};
  }
  return fw::fail("No compatible authentication mechanism was found");
}

// Connected, encrypted, greeted and logged in.
fw::result<session> open_session(const smtp_transport& t) {
  auto stream = net::stream::open(t.host, t.port, connect_timeout);
  if (!stream)
    return fw::fail_unless_stopped("Couldn't reach " + t.host + ":" + std::to_string(t.port) + ": " + stream.error().text);
  stream->set_timeout(milliseconds(reply_timeout_ms.load()));
  session s(std::move(*stream));
  if (!t.starttls)
    if (auto tls = s.start_tls(t.host); !tls) return tls.error();
  auto greeting = s.read_reply();
  if (!greeting) return greeting.error();
  if (greeting->code != 220) {
    s.quit();
    return fw::fail("The server refused the connection: " + greeting->shown());
  }
  auto ready = [&]() -> fw::result<void> {
    if (auto e = s.ehlo(); !e) return e;
    if (t.starttls) {
      if (!s.offers("STARTTLS"))
        return fw::fail("The server does not offer STARTTLS, so the connection can't be encrypted.");
      if (auto r = s.expect("STARTTLS", 220, "The server refused STARTTLS: "); !r) return r.error();
      if (auto tls = s.start_tls(t.host); !tls) return tls;
      if (auto e = s.ehlo(); !e) return e;
    }
    return log_in(s, t);
  }();
  if (!ready) {
    s.quit();
    return ready.error();
  }
  return s;
}

// The message with every line that starts with "." doubled, and the closing ".".
std::string dot_stuffed(const std::string& data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 3);
  bool line_start = true;
  for (char c : data) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

fw::result<std::string> deliver(session& s, const outgoing_message& m) {
  if (auto r = s.expect("MAIL FROM:<" + m.from + ">", 250, "The server refused the sender: "); !r) return r.error();
  if (auto r = s.expect("RCPT TO:<" + m.to + ">", 250, "The server refused the recipient: "); !r) return r.error();
  if (auto r = s.expect("DATA", 354, "The server refused the message: "); !r) return r.error();
  if (auto w = s.write(dot_stuffed(m.data)); !w) return w.error();
  auto done = s.read_final_reply();
  if (!done) return done.error();
  if (!done->positive()) return fw::fail("The server refused the message: " + done->shown());
  return done->text();
}

}  // namespace

void set_reply_timeout(milliseconds timeout) { reply_timeout_ms = timeout.count(); }

fw::result<smtp_transport> transport(const SmtpConfig& config) {
  auto password = secrets::read("smtp_password");
  if (!password) return password.error();
  if (!*password) return fw::fail("No mailbox password saved yet. Add it in Settings → Sending.");
  return smtp_transport{config.host, config.port, config.security == "starttls", config.username,
                        std::move(**password)};
}

fw::result<std::string> smtp_send(const SmtpConfig& config, const OutgoingEmail& email) {
  auto message = compose(config, email, std::time(nullptr));
  if (!message) return message.error();
  auto t = transport(config);
  if (!t) return t.error();
  auto s = open_session(*t);
  if (!s) return s.error();
  auto sent = deliver(*s, *message);
  s->quit();
  return sent;
}

fw::result<std::string> smtp_test(const SmtpConfig& config) {
  auto t = transport(config);
  if (!t) return t.error();
  auto s = open_session(*t);
  if (!s) return s.error();
  auto noop = s->command("NOOP");
  s->quit();
  if (!noop) return noop.error();
  if (!noop->positive()) return fw::fail("The server answered but the connection test failed.");
  return std::string("Connected and logged in.");
}

}  // namespace vistrel::mail
