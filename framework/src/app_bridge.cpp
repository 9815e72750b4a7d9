/*
 * Serves the page's "app" bridge: the application's version, the address of a frame document, and
 * a key for this computer. machine_key takes the first id file that still has text after trimming,
 * computes an HMAC-SHA256 of it keyed by the application id and the config folder, and returns it
 * as lowercase hex. The bridge resolves or rejects with that result's text.
 */
#include "fw/app_bridge.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "fw/paths.hpp"

namespace fw {
namespace {

class app_bridge final : public bridge {
 public:
  app_bridge(app& a, std::string version) : app_(a), version_(std::move(version)) {}
  std::string_view name() const override { return "app"; }
  // An op it doesn't know returns false, leaving the caller to report it. Each known op answers
  // once, by resolve or reject, before returning true.
  bool handle(std::string_view op, invocation& inv) override {
    if (op == "version") {
      inv.reply.resolve(version_);
    } else if (op == "frame_document") {
      auto html = inv.args.find("html");
      if (html == inv.args.end() || !html->is_string()) {
        inv.reply.reject(invalid_args_text("html", "plugin:app|frame_document", "expected text"));
        return true;
      }
      // On the main thread, where the scheme reads the documents.
      auto address = app_.add_frame_document(std::move(html->get_ref<std::string&>()));
      if (address)
        inv.reply.resolve(*address);
      else
        inv.reply.reject(address.error().text);
    } else if (op == "machine_key") {
      auto key = machine_key();
      if (key)
        inv.reply.resolve(*key);
      else
        inv.reply.reject(key.error().text);
    } else {
      return false;
    }
    return true;
  }

 private:
  app& app_;
  std::string version_;
};

// Removes blanks at both ends. An all-blank string ends up empty: min() turns npos into size(),
// then find_last_not_of gives npos, whose +1 wraps to 0.
std::string trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, std::min(s.find_first_not_of(blanks), s.size()));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

}  // namespace

result<std::string> machine_key(const std::vector<std::string>& id_files) {
  std::string id;
  // Files are tried in order. One that can't be opened reads as empty, so the next one is tried.
  for (const std::string& file : id_files) {
    std::ifstream in(file, std::ios::binary);
    id = trimmed({std::istreambuf_iterator<char>(in), {}});
    if (!id.empty()) break;
  }
  if (id.empty()) return fail("Couldn't read this computer's id.");
  // Keyed by the profile too: two profiles on one computer are two computers to each other.
  const std::string key = app_id() + "\n" + config_dir().string();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(id.data()),
            id.size(), mac, &length))
    return fail("Couldn't read this computer's id.");
  // Each MAC byte becomes two digits, high nibble first: SHA-256 gives 32 bytes, so 64 characters,
  // and a byte 0xa3 becomes "a3".
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return hex;
}

std::unique_ptr<bridge> make_app_bridge(app& application, std::string version) {
  return std::make_unique<app_bridge>(application, std::move(version));
}

}  // namespace fw
