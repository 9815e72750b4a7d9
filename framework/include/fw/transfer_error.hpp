#pragma once
// Our own English texts for a failed libcurl transfer. libcurl's messages name the host, and keys
// travel in addresses, so none of its words reach the user.

#include <curl/curl.h>

#include <string>

namespace fw {

inline constexpr const char* text_only_web = "Only web addresses (http or https) can be fetched.";
inline constexpr const char* text_request_failed = "The request failed.";
inline constexpr const char* text_request_cancelled = "The request was cancelled.";
inline constexpr const char* text_too_many_redirects = "Too many redirects.";
inline constexpr const char* text_bad_address = "The web address isn't valid.";
// No byte arrived for the bridge's stall limit, whatever the caller's own time limit.
inline constexpr const char* text_stalled = "The server stopped sending.";
// The body, counted after decompression, passed the caller's cap.
inline constexpr const char* text_answer_too_large = "The answer was larger than this request allows.";
// A request limited to the public internet met another address.
inline constexpr const char* text_not_public = "That address isn't on the public internet.";
inline constexpr const char* text_insecure_redirect = "The server redirected to an address that isn't secure.";

// The text for a transfer that ended with `code` on handle `h`. libcurl reports the connect and
// the total time limits with one code; `total_limit_reached` tells them apart. Any thread.
std::string transfer_error_text(CURLcode code, bool total_limit_reached, CURL* h);

}  // namespace fw
