#pragma once
// Which addresses are on the public internet, for requests whose address comes from outside (a listing,
// a page, an AI answer) and must not reach the user's own machine or network.

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace fw {

// False for loopback, private, link-local, shared (100.64/10), unspecified, multicast, broadcast,
// documentation, benchmarking and reserved space. An IPv6 address that carries an IPv4 one
// (mapped, NAT64, 6to4, Teredo) is judged by the IPv4 address. Families other than IPv4 and IPv6
// are not public. Any thread.
bool is_public_address(const sockaddr* addr);

// The same for an address written as text: "10.0.0.1", "127.1", "::1", "[::1]", "fe80::1%eth0".
// nullopt when the text isn't an address. Any thread.
std::optional<bool> is_public_ip(std::string_view text);

// A URL's host as a proxy receives it: an address is judged as above; "localhost" and names under
// ".localhost" are not public; any other name is, since the proxy resolves it. Any thread.
bool is_public_host(std::string_view host);

}  // namespace fw
