/*
 * Parses web addresses with libcurl's URL API. origin_of yields a lowercased scheme, the host and
 * the port with the scheme's default filled in. same_origin compares the scheme exactly, the host
 * without case and the port as text. redirect_target resolves a location against a base address,
 * refusing non-web schemes and any step from https down to http.
 */
#include "fw/web_address.hpp"

#include <memory>

#include <curl/curl.h>

#include "fw/ascii.hpp"
#include "fw/handle.hpp"
#include "fw/transfer_error.hpp"

namespace fw {
namespace {

using curlu_ptr = std::unique_ptr<CURLU, c_free<curl_url_cleanup>>;
using curl_text = std::unique_ptr<char, c_free<curl_free>>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  // The text libcurl allocates is freed by owned once it has been copied.
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  curl_text owned(raw);
  return std::string(raw);
}

std::optional<web_origin> origin_of(CURLU* u) {
  auto scheme = part(u, CURLUPART_SCHEME);
  auto host = part(u, CURLUPART_HOST);
  auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *scheme) c = ascii_lower(c);
  return web_origin{std::move(*scheme), std::move(*host), std::move(*port)};
}


}  // namespace

std::optional<web_origin> origin_of(std::string_view url) {
  curlu_ptr u(curl_url());
  // Other schemes are allowed to parse so that redirect_target can refuse them with their own
  // reason.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return origin_of(u.get());
}

bool same_origin(const web_origin& a, const web_origin& b) {
  return a.scheme == b.scheme && iequals(a.host, b.host) && a.port == b.port;
}

result<std::string> redirect_target(std::string_view from, std::string_view location) {
  curlu_ptr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(from).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(text_bad_address);
  auto before = origin_of(u.get());
  // The flags libcurl itself follows a Location with: blanks and other raw bytes are percent-encoded.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return fail(text_bad_address);
  // The scheme first: a file: address has no host, yet the reason to refuse it is its scheme.
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (scheme && !iequals(*scheme, "http") && !iequals(*scheme, "https")) return fail(text_only_web);
  auto after = origin_of(u.get());
  auto url = part(u.get(), CURLUPART_URL);
  if (!before || !after || !url) return fail(text_bad_address);
  // A location with no scheme inherits the base's, so only an explicit http after https is caught
  // here.
  if (before->scheme == "https" && after->scheme == "http") return fail(text_insecure_redirect);
  return std::move(*url);
}

}  // namespace fw
