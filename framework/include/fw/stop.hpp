#pragma once
// A stop request that every kind of wait can see: a std::stop_token for condition variables,
// loops and std::stop_callback (shutting a blocking socket down, say), and a file descriptor that
// becomes readable once stop is requested, for poll(). Closing the window requests the task
// pool's stop; work then ends within moments instead of waiting out its time-outs.

#include <poll.h>

#include <stop_token>
#include <string>

#include "fw/result.hpp"

namespace fw {

class stop_signal {
 public:
  stop_signal();
  ~stop_signal();
  stop_signal(const stop_signal&) = delete;
  stop_signal& operator=(const stop_signal&) = delete;

  void request() noexcept;  // any thread; later calls do nothing
  bool requested() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }
  int fd() const noexcept { return fd_; }  // readable once requested, then for good

 private:
  std::stop_source source_;
  int fd_ = -1;
};

// The signal the calling thread's work runs under: a task pool worker's while it runs a job, or
// one installed with stop_scope. A thread without one gets a signal that is never requested.
const stop_signal& this_thread_stop() noexcept;
inline bool stop_requested() noexcept { return this_thread_stop().requested(); }

// Makes `s` the calling thread's signal until the scope ends.
class stop_scope {
 public:
  explicit stop_scope(const stop_signal& s) noexcept;
  ~stop_scope();
  stop_scope(const stop_scope&) = delete;
  stop_scope& operator=(const stop_scope&) = delete;

 private:
  const stop_signal* previous_;
};

// poll() that also wakes when the calling thread's stop is requested: then -1 with errno
// ECANCELED. EINTR is retried with the time left; a negative timeout waits without end.
int poll_or_stop(pollfd* fds, nfds_t count, int timeout_ms) noexcept;

// Waits up to timeout_ms for the calling thread's stop: true once it is requested.
bool sleep_or_stop(int timeout_ms) noexcept;

// The text of work that ended because the application is closing.
inline constexpr const char* stopped_text = "Stopped because the application is closing.";

// A failure with `text`, or with stopped_text once the calling thread's stop is requested: a wait
// that a stop cut short fails with whatever the library made of it, but the stop is the reason.
inline failure fail_unless_stopped(std::string text) {
  return fail(stop_requested() ? stopped_text : std::move(text));
}

}  // namespace fw
