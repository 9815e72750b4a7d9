// net::connect over a list of addresses, against loopback ports that answer, refuse or never
// answer (a listener whose accept queue is full drops the SYNs, so no packet leaves the
// machine), and the order in which the address families take turns.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fw/stop.hpp"
#include "loopback_http.hpp"
#include "net/connect.hpp"

namespace {

namespace net = vistrel::net;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

net::address ipv4(const char* ip, std::uint16_t port = 0) {
  net::address a;
  // The sockaddr_in is written straight into the address storage; the port defaults to 0 for the
  // interleave cases, which only read the address text.
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  // The length tells connect how much of the storage belongs to this family's struct.
  a.length = sizeof(sockaddr_in);
  return a;
}

net::address ipv6(const char* ip, std::uint16_t port = 0) {
  net::address a;
  auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &in->sin6_addr);
  a.length = sizeof(sockaddr_in6);
  return a;
}

// A local socket nobody made: its connect fails at once, with a reason of its own.
net::address missing_socket() {
  net::address a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  un->sun_family = AF_UNIX;
  // The parent folder does not exist, so connect fails at once with ENOENT, the "No such file or
  // directory" that the last-reason cases expect.
  std::strcpy(un->sun_path, "/nonexistent/vistrel-connect-test.sock");
  a.length = sizeof(sockaddr_un);
  return a;
}

// Completes handshakes in the kernel; nothing needs to accept them.
struct open_port {
  // The kernel completes handshakes into a queue of 16, so connects succeed without any accept
  // call.
  int fd = loopback::detail::listen_socket(16);
  ~open_port() { ::close(fd); }
  std::uint16_t port() const { return loopback::detail::port_of(fd); }
};

// The peer's port tells which of the listed addresses the returned socket reached.
std::uint16_t peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  return ntohs(peer.sin_port);
}

TEST(NetConnect, AnAddressThatNeverAnswersHoldsTheNextBackOnlyForItsHeadStart) {
  loopback::silent_listener hole;
  open_port live;
  const auto started = clock_type::now();
  // The silent port comes first, so its attempt hangs and the live port can start only after the
  // first attempt's head start.
  auto fd = net::connect({ipv4("127.0.0.1", hole.port()), ipv4("127.0.0.1", live.port())}, 5s);
  const auto took = clock_type::now() - started;
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(peer_port(*fd), live.port());
  ::close(*fd);
  EXPECT_GE(took, net::attempt_delay) << "the second address started before the first had its head start";
  // At least attempt_delay yet under 2 s: the hung first attempt delayed the second but was not
  // waited out to the 5 s deadline.
  EXPECT_LT(took, 2s);
}

TEST(NetConnect, AnAddressThatFailsHandsOnAtOnce) {
  open_port live;
  const auto started = clock_type::now();
  // Both the refused port and the missing socket fail at once, so the live third address is
  // reached before attempt_delay could pass.
  auto fd = net::connect(
      {ipv4("127.0.0.1", loopback::closed_port()), missing_socket(), ipv4("127.0.0.1", live.port())}, 5s);
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(peer_port(*fd), live.port());
  ::close(*fd);
  EXPECT_LT(clock_type::now() - started, net::attempt_delay);
}

TEST(NetConnect, WhenEveryAddressFailsTheLastReasonIsGiven) {
  loopback::silent_listener hole;
  const std::uint16_t closed = loopback::closed_port();
  struct case_ {
    const char* name;
    std::vector<net::address> addresses;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // The time-out text rounds up to whole seconds: 500 ms reads as 1 second and 1500 ms as 2
  // seconds; with mixed failures the last failure's reason is the one given.
  const case_ cases[] = {
      {"refused twice", {ipv4("127.0.0.1", closed), ipv4("127.0.0.1", closed)}, 5s, "Connection refused"},
      {"no such socket, then refused", {missing_socket(), ipv4("127.0.0.1", closed)}, 5s, "Connection refused"},
      {"refused, then no such socket", {ipv4("127.0.0.1", closed), missing_socket()}, 5s, "No such file or directory"},
      // The listener really drops the handshake on this kernel, or the walk test above proves nothing.
      {"never answered", {ipv4("127.0.0.1", hole.port())}, 500ms, "Connecting timed out after 1 second."},
      {"refused, then never answered", {ipv4("127.0.0.1", closed), ipv4("127.0.0.1", hole.port())}, 1500ms,
       "Connecting timed out after 2 seconds."},
      {"nothing to try", {}, 5s, "No address to connect to."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = clock_type::now();
    auto fd = net::connect(c.addresses, c.timeout);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().text, c.want);
    // Each failure must end within its timeout plus 1 s.
    EXPECT_LT(clock_type::now() - started, c.timeout + 1s);
  }
}

TEST(NetConnect, AStopEndsTheWaitWithTheClosingText) {
  loopback::silent_listener hole;
  fw::stop_signal stop;
  const fw::stop_scope scope(stop);
  // The jthread joins when the test ends, after it has requested the stop 200 ms in.
  std::jthread requester([&] {
    std::this_thread::sleep_for(200ms);
    stop.request();
  });
  const auto started = clock_type::now();
  // Two silent addresses and a 30 s deadline, so only the stop can end this wait quickly.
  auto fd = net::connect({ipv4("127.0.0.1", hole.port()), ipv4("127.0.0.1", hole.port())}, 30s);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text, fw::stopped_text);
  EXPECT_LT(clock_type::now() - started, 1s) << "against a deadline of 30 s";
  // Once stopped, nothing starts: not even a lookup.
  auto found = net::resolve("localhost", 993);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, fw::stopped_text);
}

TEST(NetConnect, FamiliesTakeTurnsStartingWithTheFirstAddresssFamily) {
  const auto a4 = ipv4("192.0.2.1"), b4 = ipv4("192.0.2.2"), c4 = ipv4("192.0.2.3");
  const auto a6 = ipv6("2001:db8::1"), b6 = ipv6("2001:db8::2");
  struct case_ {
    const char* name;
    std::vector<net::address> in;
    std::vector<std::string> want;
  };
  const case_ cases[] = {
      {"one family keeps its order", {b4, a4, c4}, {"192.0.2.2", "192.0.2.1", "192.0.2.3"}},
      {"IPv6 preferred", {a6, b6, a4, b4}, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {"IPv4 preferred, one IPv6 at the end", {a4, b4, c4, a6}, {"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"}},
      {"already alternating", {a6, a4, b6, b4}, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& a : net::interleave(c.in)) got.push_back(a.text());
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetConnect, ANameResolvesToAddressesThatConnect) {
  open_port live;
  auto found = net::resolve("localhost", live.port());
  ASSERT_TRUE(found) << found.error().text;
  // The name must resolve to at least one address before connecting by name means anything.
  ASSERT_FALSE(found->empty());
  // localhost may also be ::1, where nothing listens: that attempt fails and hands on.
  auto fd = net::connect("localhost", live.port(), 5s);
  ASSERT_TRUE(fd) << fd.error().text;
  ::close(*fd);
}

}  // namespace
