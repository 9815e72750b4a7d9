/*
 * Turns a host and port into a connected non-blocking TCP socket. resolve runs getaddrinfo on a
 * detached thread through a lookup that both sides share, and waits on its eventfd so that a stop
 * can end the wait. It then copies the results and interleaves them by family. connect starts
 * sockets one by one, a new one every attempt_delay or at once after a failure, polls all pending
 * ones together and returns the first whose SO_ERROR is zero; attempts closes every socket it
 * still holds.
 */
#include "net/connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fw/stop.hpp"

namespace vistrel::net {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One lookup, shared by the caller and the thread that runs it: a caller that stops waiting
// leaves the thread to finish and free it.
struct lookup {
  std::string host;
  std::string service;
  // Written by run and polled by resolve; the destructor closes it. A negative value means eventfd
  // failed, and resolve then returns before starting any thread.
  int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Stored with release after rc, error and found are set, so a reader that sees true with acquire
  // also sees them.
  std::atomic<bool> finished{false};
  int rc = 0;
  int error = 0;  // errno, for EAI_SYSTEM: the thread's own
  addrinfo* found = nullptr;

  lookup(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {}
  // Runs in whichever side drops the last shared_ptr, caller or thread, so the results are freed
  // even after a caller stopped waiting.
  ~lookup() {
    if (found) ::freeaddrinfo(found);
    if (done >= 0) ::close(done);
  }
  lookup(const lookup&) = delete;
  lookup& operator=(const lookup&) = delete;

  void run() noexcept {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // Taken right after the call, on the thread that made it, because errno is per thread.
    error = errno;
    finished.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(done, &one, sizeof one);
  }
};

// The sockets whose connect is under way, oldest first; closed unless handed out.
class attempts {
 public:
  attempts() = default;
  attempts(const attempts&) = delete;
  attempts& operator=(const attempts&) = delete;
  ~attempts() {
    for (int fd : fds_) ::close(fd);
  }

  void add(int fd) { fds_.push_back(fd); }
  bool empty() const { return fds_.empty(); }
  std::size_t size() const { return fds_.size(); }
  int operator[](std::size_t i) const { return fds_[i]; }
  // Hands the descriptor out so the destructor no longer closes it; later indices shift down by
  // one.
  int take(std::size_t i) {
    const int fd = fds_[i];
    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    return fd;
  }

 private:
  std::vector<int> fds_;
};

fw::failure stopped() { return fw::fail(fw::stopped_text); }

}  // namespace

std::string address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
  } else if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return {};
}

// Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, "2 seconds"; 1000 ms gives "1
// second".
std::string seconds_text(milliseconds t) {
  const auto s = (t.count() + 999) / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

fw::result<std::vector<address>> resolve(const std::string& host, std::uint16_t port) {
  if (fw::stop_requested()) return stopped();
  auto job = std::make_shared<lookup>(host, std::to_string(port));
  if (job->done < 0) return fw::fail(fw::errno_text(errno));
  // getaddrinfo can't be interrupted, and a resolver that doesn't answer takes its time-outs
  // in full: it runs on a thread of its own that a stopped caller leaves behind.
  try {
    std::thread([job] { job->run(); }).detach();
  } catch (const std::system_error&) {
    // Without a new thread the lookup runs here and blocks this thread until it ends; finished is
    // then already true, so the wait below is skipped.
    job->run();
  }
  pollfd p{job->done, POLLIN, 0};
  // The loop ends only on finished, so a poll that returns before the thread is done just waits
  // again.
  while (!job->finished.load(std::memory_order_acquire)) {
    if (fw::poll_or_stop(&p, 1, -1) < 0) {
      if (errno == ECANCELED) return stopped();
      return fw::fail(fw::errno_text(errno));
    }
  }
  if (job->rc != 0) return fw::fail(job->rc == EAI_SYSTEM ? fw::errno_text(job->error) : ::gai_strerror(job->rc));
  std::vector<address> out;
  for (const addrinfo* a = job->found; a; a = a->ai_next) {
    // An entry larger than the storage would overflow the copy, so it is skipped.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    address one;
    std::memcpy(&one.storage, a->ai_addr, a->ai_addrlen);
    one.length = a->ai_addrlen;
    out.push_back(one);
  }
  return interleave(out);
}

// Everything not of the first family goes to other. Example: v6a, v6b, v6c, v4a gives v6a, v4a,
// v6b, v6c.
std::vector<address> interleave(const std::vector<address>& addresses) {
  if (addresses.empty()) return {};
  const int first = addresses.front().family();
  std::vector<address> same, other;
  for (const auto& a : addresses) (a.family() == first ? same : other).push_back(a);
  std::vector<address> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

fw::result<int> connect(const std::vector<address>& addresses, milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  const auto timed_out = [&] { return fw::fail("Connecting timed out after " + seconds_text(timeout) + "."); };
  attempts waiting;
  std::string last = "No address to connect to.";
  std::size_t next = 0;
  auto next_start = clock::now();
  std::vector<pollfd> polls;
  for (;;) {
    if (fw::stop_requested()) return stopped();
    const auto now = clock::now();
    // A new attempt starts when addresses remain and either nothing is pending or the stagger held
    // in next_start has run out.
    if (next < addresses.size() && (waiting.empty() || now >= next_start)) {
      if (now >= deadline) return timed_out();
      const address& a = addresses[next++];
      const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = fw::errno_text(errno);
        // A socket that cannot be made costs no delay: the loop moves straight to the next address
        // and keeps the reason in last.
        continue;
      }
      // An immediate connect wins at once; any sockets still pending are closed by waiting's
      // destructor.
      if (::connect(fd, a.get(), a.length) == 0) return fd;
      if (errno != EINPROGRESS) {
        last = fw::errno_text(errno);
        ::close(fd);
        continue;
      }
      waiting.add(fd);
      next_start = now + attempt_delay;
      continue;
    }
    // Every address has been tried and none is pending: this returns the last reason, or the
    // initial text when the list was empty.
    if (waiting.empty()) return fw::fail(last);
    if (now >= deadline) return timed_out();

    // Wake at the deadline or, while addresses remain, when the next attempt is due.
    const auto until = next < addresses.size() ? std::min(deadline, next_start) : deadline;
    // Rounded up so that, say, 0.4 ms left waits 1 ms rather than returning at once; capped at an
    // hour to fit poll's int.
    const auto wait = std::clamp<long long>(std::chrono::ceil<milliseconds>(until - now).count(), 0, 60 * 60 * 1000);
    polls.clear();
    for (std::size_t i = 0; i < waiting.size(); ++i) polls.push_back({waiting[i], POLLOUT, 0});
    if (fw::poll_or_stop(polls.data(), polls.size(), static_cast<int>(wait)) < 0) {
      if (errno == ECANCELED) return stopped();
      return fw::fail("Waiting for the server failed: " + fw::errno_text(errno));
    }
    // Oldest first, so of two that finished together the one started earlier wins.
    std::size_t kept = 0;
    // kept is the current descriptor's index in waiting. A failed one is taken out at that index,
    // so the next slides into it and kept does not advance.
    for (const pollfd& p : polls) {
      if (!p.revents) {
        ++kept;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return waiting.take(kept);
      last = fw::errno_text(err);
      ::close(waiting.take(kept));
      // A failure hands its turn on at once rather than after the delay.
      next_start = clock::now();
    }
  }
}

// A stop during the lookup passes resolve's error through without the lookup prefix.
fw::result<int> connect(const std::string& host, std::uint16_t port, milliseconds timeout) {
  auto found = resolve(host, port);
  if (!found) {
    if (fw::stop_requested()) return found.error();
    return fw::fail("The server's name could not be looked up: " + found.error().text);
  }
  return connect(*found, timeout);
}

}  // namespace vistrel::net
