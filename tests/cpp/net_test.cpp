// The mail connection layer against the dovecot peer (VISTREL_MAIL_PEERS) and against silent
// loopback servers: certificate and name checks, a deadline on every wait, and every wait
// ending once the work's stop is requested.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "fw/stop.hpp"
#include "loopback_http.hpp"
#include "net/stream.hpp"

namespace net = vistrel::net;
using namespace std::chrono_literals;

namespace {

bool peers_running() { return std::getenv("VISTREL_MAIL_PEERS") != nullptr; }

TEST(NetStream, ImplicitTlsReachesTheGreetingWhenTheNameMatches) {
  if (!peers_running()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start tests/peers/dovecot.sh to run this";
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto s = net::stream::open(host, 10993, 5s);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_TRUE(s->start_tls(host)) << host;
    auto line = s->read_line();
    ASSERT_TRUE(line) << line.error().text;
    EXPECT_EQ(line->rfind("* OK", 0), 0u) << *line;
  }
}

TEST(NetStream, RefusesACertificateForAnotherName) {
  if (!peers_running()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start tests/peers/dovecot.sh to run this";
  auto s = net::stream::open("127.0.0.1", 10993, 5s);
  ASSERT_TRUE(s);
  auto tls = s->start_tls("mail.example.com");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "The server's certificate could not be verified: hostname mismatch");
}

TEST(NetStream, ASilentServerMeetsTheDeadline) {
  loopback::connection_server silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(20ms);
  });
  auto s = net::stream::open("127.0.0.1", silent.port(), 5s);
  ASSERT_TRUE(s);
  s->set_timeout(1s);
  auto line = s->read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text, "The server did not answer within 1 second.");
  auto tls = s->start_tls("localhost");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "The TLS handshake did not finish within 1 second.");
  auto idle = s->read_line_until(std::chrono::steady_clock::now() + 50ms);
  // The failed handshake leaves TLS half set up; either way nothing hangs.
  if (idle) {
    EXPECT_FALSE(*idle);
  }
}

TEST(NetStream, ConnectFailuresAreReadable) {
  auto refused = net::stream::open("127.0.0.1", loopback::closed_port(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Connection refused");
  auto unknown = net::stream::open("no-such-host.invalid", 993, 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text.rfind("The server's name could not be looked up: ", 0), 0u) << unknown.error().text;
}

TEST(NetStream, LinesSplitAcrossReadsAndTooLongLines) {
  loopback::connection_server talky([](int fd, const std::atomic<bool>&) {
    loopback::detail::send_all(fd, "first li");
    std::this_thread::sleep_for(50ms);
    loopback::detail::send_all(fd, "ne\r\nbare\n" + std::string(100, 'x') + "\r\n");
    std::this_thread::sleep_for(200ms);
  });
  auto s = net::stream::open("127.0.0.1", talky.port(), 5s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->read_line(), "first line");
  EXPECT_EQ(*s->read_line(), "bare");
  auto too_long = s->read_line(10);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "The server sent a line that is too long.");
}

// Closing the window stops the work under way: whatever a connection waits for then ends at
// once, long before its own deadline.
TEST(NetStream, EveryWaitEndsOnAStopWithTheClosingText) {
  loopback::silent_listener unanswered;
  // Takes connections and neither reads nor writes.
  loopback::connection_server silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(20ms);
  });
  const auto opened = [&] {
    auto s = net::stream::open("127.0.0.1", silent.port(), 5s);
    EXPECT_TRUE(s) << s.error().text;
    if (!s) return net::stream();
    s->set_timeout(30s);
    return std::move(*s);
  };
  const auto said = [](const auto& r) { return r ? std::string("<no error>") : r.error().text; };
  const std::string big(64 << 20, 'x');
  struct case_ {
    const char* name;
    std::function<std::string()> wait;
  };
  const case_ cases[] = {
      {"connect", [&] { return said(net::stream::open("127.0.0.1", unanswered.port(), 30s)); }},
      {"read_line", [&] { return said(opened().read_line()); }},
      {"read_exact", [&] { return said(opened().read_exact(10)); }},
      {"read_line_until, as IDLE waits",
       [&] { return said(opened().read_line_until(std::chrono::steady_clock::now() + 30s)); }},
      {"TLS handshake", [&] { return said(opened().start_tls("localhost")); }},
      {"write to a server that takes nothing", [&] { return said(opened().write(big)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::stop_signal stop;
    const fw::stop_scope scope(stop);
    // Timed from the stop: on a busy machine, setting up the wait and the pause before the stop
    // can take longer than the second allowed.
    std::atomic<std::chrono::steady_clock::rep> requested_at{0};
    std::jthread requester([&] {
      std::this_thread::sleep_for(300ms);
      requested_at = std::chrono::steady_clock::now().time_since_epoch().count();
      stop.request();
    });
    EXPECT_EQ(c.wait(), fw::stopped_text);
    const auto ended = std::chrono::steady_clock::now();
    requester.join();
    const std::chrono::steady_clock::time_point requested{std::chrono::steady_clock::duration(requested_at.load())};
    EXPECT_LT(ended - requested, 1s) << "against a deadline of 30 s";
  }
}

}  // namespace
