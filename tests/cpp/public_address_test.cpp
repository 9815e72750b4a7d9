/*
 * Checks three judgements from fw: whether an address written as text is public, whether a socket
 * address is public, and whether a host name is. The text cases step just inside and just outside
 * each reserved range. They include the short and numeric IPv4 forms a URL may use, and IPv6 forms
 * that carry an IPv4 address. The other two tests show that socket addresses and host names get
 * the same ruling as their text forms, plus the rule for localhost names.
 */
#include "fw/public_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include <gtest/gtest.h>

namespace {

struct case_ {
  const char* text;
  // A present value holds the expected verdict; nullopt means the text must be refused as an
  // address.
  std::optional<bool> is_public;  // nullopt: not an address at all
};

TEST(PublicAddress, JudgesRangesAndSpellings) {
  const case_ cases[] = {
      // IPv4: public, then each range that isn't.
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"192.0.3.1", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.20.30.40", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv4 as a URL may spell it.
      {"127.1", false},
      {"0x7f.1", false},
      {"2130706433", false},
      {"0", false},
      {"134744072", true},  // 8.8.8.8
      // IPv6.
      {"2606:4700:4700::1111", true},
      {"[2a00:1450:4001:80b::200e]", true},
      {"::", false},
      {"::1", false},
      {"[::1]", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"2001:2::1", false},
      {"100::1", false},
      {"64:ff9b:1::1", false},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      {"[::ffff:10.0.0.1]", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:c0a8:0101::1", false},  // 6to4 of 192.168.1.1
      {"2002:0808:0808::1", true},   // 6to4 of 8.8.8.8
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // Teredo, client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // Teredo, client 8.8.8.8
      {"::127.0.0.1", false},  // the old IPv4-compatible form
      // Not addresses.
      {"example.com", std::nullopt},
      {"cafe", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals checks the verdict and also that non-addresses give nullopt rather than
    // false.
    EXPECT_EQ(fw::is_public_ip(c.text), c.is_public);
  }
}

TEST(PublicAddress, JudgesSocketAddressesAsTheirText) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.0.10", &v4.sin_addr);
  EXPECT_FALSE(fw::is_public_address(reinterpret_cast<const sockaddr*>(&v4)));
  inet_pton(AF_INET, "93.184.216.34", &v4.sin_addr);
  EXPECT_TRUE(fw::is_public_address(reinterpret_cast<const sockaddr*>(&v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // A mapped IPv6 socket address is judged by the IPv4 address inside it, just as the text form
  // is.
  inet_pton(AF_INET6, "::ffff:169.254.169.254", &v6.sin6_addr);
  EXPECT_FALSE(fw::is_public_address(reinterpret_cast<const sockaddr*>(&v6)));
  inet_pton(AF_INET6, "2606:4700:4700::1111", &v6.sin6_addr);
  EXPECT_TRUE(fw::is_public_address(reinterpret_cast<const sockaddr*>(&v6)));

  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  // A family that is neither IPv4 nor IPv6 counts as not public.
  EXPECT_FALSE(fw::is_public_address(&unix_family));
}

// localhost and every name under it count as not public, whatever their case and with or without a
// final dot. Names that only contain the word do not. IP literals are judged as addresses, even
// with a trailing dot.
TEST(PublicAddress, JudgesHostNamesAProxyWouldResolve) {
  const struct {
    const char* host;
    bool is_public;
  } cases[] = {
      {"example.com", true},
      {"localhost.example.com", true},
      {"mylocalhost", true},
      {"localhost", false},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"api.localhost", false},
      {"a.b.Localhost.", false},
      {"10.0.0.1", false},
      {"10.0.0.1.", false},
      {"[::1]", false},
      {"8.8.8.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(fw::is_public_host(c.host), c.is_public);
  }
}

}  // namespace
