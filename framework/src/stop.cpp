/*
 * Lets a thread's blocking waits end early on a stop request. A stop_signal pairs a stop source
 * with an eventfd that the first request makes readable. stop_scope makes a signal the thread's
 * current one and restores the previous one on exit, so scopes nest. poll_or_stop adds that
 * eventfd to every poll it makes.
 */
#include "fw/stop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace fw {
namespace {

const stop_signal& never() {
  // Never destroyed: threads may look at it while statics are torn down.
  static const auto* s = new stop_signal;
  return *s;
}

thread_local const stop_signal* current = nullptr;

}  // namespace

stop_signal::stop_signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

stop_signal::~stop_signal() {
  if (fd_ >= 0) ::close(fd_);
}

void stop_signal::request() noexcept {
  // Only a request that request_stop accepts writes the counter.
  if (!source_.request_stop()) return;
  // Never read back, so the descriptor stays readable for every later poll.
  const std::uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

const stop_signal& this_thread_stop() noexcept { return current ? *current : never(); }

stop_scope::stop_scope(const stop_signal& s) noexcept : previous_(current) { current = &s; }
stop_scope::~stop_scope() { current = previous_; }

int poll_or_stop(pollfd* fds, nfds_t count, int timeout_ms) noexcept {
  const stop_signal& stop = this_thread_stop();
  if (stop.requested()) {
    errno = ECANCELED;
    return -1;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  pollfd small[8];
  std::vector<pollfd> large;
  pollfd* all = small;
  // Up to seven caller descriptors plus the stop descriptor fit on the stack; more go to the heap.
  if (count + 1 > std::size(small)) {
    large.resize(count + 1);
    all = large.data();
  }
  for (;;) {
    for (nfds_t i = 0; i < count; ++i) all[i] = fds[i];
    all[count] = pollfd{stop.fd(), POLLIN, 0};
    int wait = -1;
    if (timeout_ms >= 0) {
      // Rounding up keeps a fraction from turning into a zero wait: with 250 ms asked and 100.4 ms
      // spent, the retry waits 150 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int n = ::poll(all, count + 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return n;
    // Stop wins even when other descriptors are ready, and their revents are then not copied back.
    if (all[count].revents) {
      errno = ECANCELED;
      return -1;
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return n;
  }
}

bool sleep_or_stop(int timeout_ms) noexcept {
  // False on a plain timeout or on any other poll failure.
  return poll_or_stop(nullptr, 0, timeout_ms) < 0 && errno == ECANCELED;
}

}  // namespace fw
