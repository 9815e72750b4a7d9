#pragma once
// Web addresses as the HTTP bridge reads them: their origin, and where a redirect leads.

#include <optional>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw {

struct web_origin {
  std::string scheme;  // lower case
  std::string host;    // as libcurl reads it: IPv4 shorthand ("127.1") written out, IPv6 in brackets
  std::string port;    // the scheme's default when the address names none
};

// nullopt when `url` isn't an absolute address. Any thread.
std::optional<web_origin> origin_of(std::string_view url);

// Scheme, host and port all equal. Any thread.
bool same_origin(const web_origin& a, const web_origin& b);

// The address a redirect from `from` to `location` (absolute or relative) leads to. Fails with
// text_bad_address when it can't be read, text_only_web for a scheme other than http or https,
// and text_insecure_redirect for a step from https to http. Any thread.
result<std::string> redirect_target(std::string_view from, std::string_view location);

}  // namespace fw
