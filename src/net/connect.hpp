#pragma once
// Opening a TCP connection to a server that may have several addresses, IPv6 and IPv4 among
// them. The attempts overlap as RFC 8305 ("Happy Eyeballs") describes: an address that never
// answers holds the others back for a quarter of a second, not for the whole deadline, so a
// server whose IPv6 address is unreachable is still reached over IPv4.
//
// Every wait ends at once when the calling thread's stop is requested (fw::this_thread_stop),
// with fw::stopped_text as the error. Other errors are the reason alone ("Connection refused"):
// callers name the server in their own words.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fw/result.hpp"

namespace vistrel::net {

struct address {
  sockaddr_storage storage{};  // with the port set
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  // "192.0.2.1" or "2001:db8::1", without the port; "" for other families.
  std::string text() const;
};

// How long one attempt has to itself before the next one starts beside it.
inline constexpr std::chrono::milliseconds attempt_delay{250};

// "1 second", "20 seconds": a time-out as the error texts give it, rounded up.
std::string seconds_text(std::chrono::milliseconds t);

// The addresses `host` (a name or an address) has for TCP on `port`, in the order to try them.
// The error is the resolver's own text. The resolver's wait ends on a stop too.
fw::result<std::vector<address>> resolve(const std::string& host, std::uint16_t port);

// Families take turns, starting with the family of the first address; each family keeps its
// order. This is what resolve answers, from the resolver's preference order.
std::vector<address> interleave(const std::vector<address>& addresses);

// A connected, non-blocking socket (close-on-exec), which the caller now owns, to the first of
// `addresses` that answers within `timeout`. They are tried in the order given: one more every
// attempt_delay while the earlier ones go on waiting, and at once when one fails. Errors: the
// last failure's reason, or "Connecting timed out after N seconds." while some were still
// waiting.
fw::result<int> connect(const std::vector<address>& addresses, std::chrono::milliseconds timeout);

// resolve, then connect; a failed lookup is "The server's name could not be looked up: {reason}".
fw::result<int> connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vistrel::net
