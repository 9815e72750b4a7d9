#pragma once
// Sending mail: one MIME message built from a plain record and handed to the photographer's own
// mail server over SMTP with TLS, one connection per call. The password comes from the keychain
// entry "smtp_password", never from the caller.
// Every function here may run on any thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/result.hpp"

namespace vistrel::mail {

struct SmtpConfig {
  std::string host;
  std::uint16_t port = 0;
  // Exactly "starttls" upgrades a plain connection; anything else is TLS from the first byte.
  std::string security;
  std::string username;
  std::string fromName;
  std::string fromEmail;
};
void from_json(const nlohmann::json& j, SmtpConfig& c);

struct OutgoingAttachment {
  std::string filename;
  std::string contentType;  // goes into the part's Content-Type as given
  std::string base64;
};
void from_json(const nlohmann::json& j, OutgoingAttachment& a);

// The optional fields may be absent or null; an empty text or an empty list counts as absent.
struct OutgoingEmail {
  std::string to;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> replyTo;
  std::optional<std::string> listUnsubscribe;  // the raw header value
  std::optional<std::string> messageId;        // with its angle brackets
  std::optional<std::string> inReplyTo;
  std::optional<std::string> references;
  std::optional<std::vector<OutgoingAttachment>> attachments;
};
void from_json(const nlohmann::json& j, OutgoingEmail& e);

// ---- addresses ----

struct mailbox {
  std::string name;     // the display name, unquoted; may be empty
  std::string address;  // local@domain, ASCII
};

// "user@domain", "<user@domain>" or "Display Name <user@domain>". Fails with one of
// "Missing domain or user", "Unbalanced angle bracket", "Invalid email user",
// "Invalid email domain" or "Invalid input".
fw::result<mailbox> parse_mailbox(std::string_view text);

// The From mailbox: fromName + " <" + fromEmail + ">", or "Sender address looks wrong: " + reason.
fw::result<mailbox> sender(const SmtpConfig& config);

// ---- the message ----

// A message ready for the wire: the envelope and the whole text with CRLF line ends, every line
// at most 998 octets (not yet dot-stuffed).
struct outgoing_message {
  std::string from;  // envelope sender
  std::string to;    // the one envelope recipient
  std::string data;
};

// Checks and builds everything before the keychain and the network, in the order the errors are
// reported: sender, recipient, headers, attachments. `now` becomes the Date.
fw::result<outgoing_message> compose(const SmtpConfig& config, const OutgoingEmail& email, std::time_t now);

// ---- the transport ----

struct smtp_transport {
  std::string host;
  std::uint16_t port = 0;
  bool starttls = false;
  std::string username;
  std::string password;
};

// The keychain's password and the connection settings, or the keychain's error text, or
// "No mailbox password saved yet. Add it in Settings → Sending.".
fw::result<smtp_transport> transport(const SmtpConfig& config);

// How long each server reply may take: 60 s unless a test shortens it, ten times that for the
// answer to the message itself (RFC 5321 allows a server 10 minutes there).
void set_reply_timeout(std::chrono::milliseconds timeout);

// ---- the commands ----

// The server's final reply to the message, its lines' texts joined by single blanks.
fw::result<std::string> smtp_send(const SmtpConfig& config, const OutgoingEmail& email);
// "Connected and logged in." after a login and a NOOP that the server accepted.
fw::result<std::string> smtp_test(const SmtpConfig& config);

}  // namespace vistrel::mail
