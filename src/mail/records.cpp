// The mail records as they arrive in JSON. A wrong type names its field, so the dispatcher's
// "invalid args" answer says which one.

#include <limits>

#include "mail/mail.hpp"

namespace vistrel::mail {

using json = nlohmann::json;

namespace {

// Fills SmtpConfig, OutgoingAttachment and OutgoingEmail from JSON through the from_json overloads
// that nlohmann's get calls, with text for required strings and optional_text for nullable ones. A
// missing required key throws from at; a value of the wrong kind throws type_error 302 naming its
// field. Each from_json assigns every field, so a reused record keeps nothing from before.
std::string text(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_string()) throw json::type_error::create(302, std::string(key) + " must be text", &v);
  return v.get<std::string>();
}

// A missing key and a JSON null both give nullopt; an empty string stays present here, and compose
// later treats it as absent.
std::optional<std::string> optional_text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::type_error::create(302, std::string(key) + " must be text or null", &*it);
  return it->get<std::string>();
}

}  // namespace

void from_json(const json& j, SmtpConfig& c) {
  c.host = text(j, "host");
  const json& port = j.at("port");
  // Negatives fail before the unsigned read, so -1 can't wrap into a large port; 25.0 is not an
  // integer and is refused.
  const bool whole = port.is_number_unsigned() || (port.is_number_integer() && port.get<std::int64_t>() >= 0);
  if (!whole || port.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
    throw json::type_error::create(302, "port must be a whole number from 0 to 65535", &port);
  c.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  c.security = text(j, "security");
  c.username = text(j, "username");
  c.fromName = text(j, "fromName");
  c.fromEmail = text(j, "fromEmail");
}

void from_json(const json& j, OutgoingAttachment& a) {
  if (!j.is_object()) throw json::type_error::create(302, "each attachment must be an object", &j);
  a.filename = text(j, "filename");
  a.contentType = text(j, "contentType");
  a.base64 = text(j, "base64");
}

void from_json(const json& j, OutgoingEmail& e) {
  e.to = text(j, "to");
  e.subject = text(j, "subject");
  e.text = text(j, "text");
  e.html = optional_text(j, "html");
  e.replyTo = optional_text(j, "replyTo");
  e.listUnsubscribe = optional_text(j, "listUnsubscribe");
  e.messageId = optional_text(j, "messageId");
  e.inReplyTo = optional_text(j, "inReplyTo");
  e.references = optional_text(j, "references");
  // An absent or null list must clear any earlier value.
  e.attachments.reset();
  if (const auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw json::type_error::create(302, "attachments must be a list or null", &*it);
    // Each element goes through the attachment from_json, so a non-object element throws its own
    // message.
    e.attachments = it->get<std::vector<OutgoingAttachment>>();
  }
}

}  // namespace vistrel::mail
