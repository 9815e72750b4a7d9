/*
 * Turns a libcurl result code into one short sentence for the user. Most codes map straight to a
 * fixed message. An unsupported protocol looks at the last URL libcurl used. A timeout uses the
 * caller's flag to tell the total limit from the connect limit. Codes not listed fall back to a
 * general failure message.
 */
#include "fw/transfer_error.hpp"

#include <cstddef>
#include <string_view>

#include "fw/ascii.hpp"

namespace fw {
namespace {

// These messages are shown to the user, and each is returned as a std::string built from the
// constant.
constexpr const char* text_no_host = "Couldn't find the server.";
constexpr const char* text_no_proxy_host = "Couldn't find the proxy server.";
constexpr const char* text_refused = "Couldn't connect to the server.";
constexpr const char* text_proxy_failed = "The proxy server refused the request.";
constexpr const char* text_slow_accept = "The server took too long to accept the connection.";
constexpr const char* text_too_long = "The request took too long.";
constexpr const char* text_untrusted = "The secure connection failed: the server's certificate isn't trusted.";
constexpr const char* text_tls = "The secure connection failed.";
constexpr const char* text_unreadable = "The server's answer couldn't be read.";
constexpr const char* text_send_failed = "The request couldn't be sent.";

}  // namespace

// h is queried only for CURLE_UNSUPPORTED_PROTOCOL, to read its effective URL.
std::string transfer_error_text(CURLcode code, bool total_limit_reached, CURL* h) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Callers check the first address's scheme, so this is either a redirect to another scheme
      // or an answer that isn't HTTP (libcurl refuses HTTP/0.9 this way).
      char* last = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
      const bool web = last && (starts_with_nocase(last, "http://") || starts_with_nocase(last, "https://"));
      return web ? text_unreadable : text_only_web;
    }
    case CURLE_URL_MALFORMAT:
      return text_bad_address;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return text_no_proxy_host;
    case CURLE_COULDNT_RESOLVE_HOST:
      return text_no_host;
    case CURLE_COULDNT_CONNECT:
      return text_refused;
    case CURLE_PROXY:
      return text_proxy_failed;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl reports both limits with one code. If the total limit hasn't run out yet,
      // the connect limit is the one that fired.
      return total_limit_reached ? text_too_long : text_slow_accept;
    case CURLE_PEER_FAILED_VERIFICATION:
      return text_untrusted;
    // Any TLS failure other than an untrusted certificate gets the one generic secure-connection
    // message.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return text_tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return text_request_cancelled;
    case CURLE_TOO_MANY_REDIRECTS:
      return text_too_many_redirects;
    // Failures while receiving or decoding the answer, including HTTP/2, HTTP/3 and QUIC errors,
    // share the unreadable-answer message.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return text_unreadable;
    case CURLE_SEND_ERROR:
      return text_send_failed;
    default:
      return text_request_failed;
  }
}

}  // namespace fw
