#include "fw/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "fw/ascii.hpp"

namespace fw {
namespace {

using v6_bytes = std::array<std::uint8_t, 16>;

struct v4_range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// IANA's special-purpose registry, less the few entries that are globally reachable.
constexpr v4_range not_public_v4[] = {
    {v4(0, 0, 0, 0), 8},        // "this network", unspecified
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // former 6to4 relays
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, and the broadcast address
};

bool public_v4(std::uint32_t a) {
  for (const auto& r : not_public_v4) {
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

std::uint32_t v4_at(const v6_bytes& b, int i) {
  return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) |
         std::uint32_t(b[i + 3]);
}

bool has_prefix(const v6_bytes& b, std::initializer_list<std::uint8_t> prefix, int bits) {
  int i = 0;
  for (std::uint8_t p : prefix) {
    const int take = bits - i * 8;
    if (take <= 0) break;
    const std::uint8_t mask = take >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((b[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

bool public_v6(const v6_bytes& b) {
  // Forms that carry an IPv4 address are as public as that address.
  if (has_prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return public_v4(v4_at(b, 12));  // mapped
  if (has_prefix(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return public_v4(v4_at(b, 12));  // NAT64
  if (has_prefix(b, {0x20, 0x02}, 16)) return public_v4(v4_at(b, 2));                                    // 6to4
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x00}, 32)) return public_v4(~v4_at(b, 12));  // Teredo: the client, inverted

  // Only global unicast (2000::/3) is routed on the internet; everything else (::1, ::, fc00::/7,
  // fe80::/10, ff00::/8, the local NAT64 prefix, …) is not public.
  if (!has_prefix(b, {0x20}, 3)) return false;
  if (has_prefix(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;        // documentation
  if (has_prefix(b, {0x3F, 0xFF, 0x00}, 20)) return false;              // documentation
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48)) return false;  // benchmarking
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x10}, 28)) return false;        // ORCHID
  return true;
}


}  // namespace

bool is_public_address(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    return public_v4(ntohl(in.sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    v6_bytes b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return public_v6(b);
  }
  return false;
}

std::optional<bool> is_public_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  if (s.find(':') != std::string::npos) {
    v6_bytes b;
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
    return public_v6(b);
  }
  // inet_aton also reads the short and numeric forms a URL may use ("127.1", "0x7f.1", "2130706433"),
  // but stops quietly at a blank; only a number-like text is tried.
  if (s.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
  in_addr a{};
  if (inet_aton(s.c_str(), &a) == 0) return std::nullopt;
  return public_v4(ntohl(a.s_addr));
}

bool is_public_host(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // "localhost." names the same host
  if (auto ip = is_public_ip(host)) return *ip;
  if (iequals(host, "localhost")) return false;
  constexpr std::string_view local = ".localhost";
  return !(host.size() > local.size() && iequals(host.substr(host.size() - local.size()), local));
}

}  // namespace fw
