#pragma once
// A fixed set of worker threads over one queue, for task commands and blocking bridge work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "fw/stop.hpp"

namespace fw {

class task_pool {
 public:
  // A job gets the pool's stop token and runs with the pool's signal as its thread's
  // (this_thread_stop), so every wait inside it ends once the pool stops.
  using job = std::function<void(std::stop_token)>;

  explicit task_pool(std::size_t workers);
  ~task_pool();  // stop()

  // Any thread but a worker's. Requests the stop, drops the jobs not yet started and waits for
  // the running ones to end. Later submissions are dropped at once.
  void stop();
  // Any thread: requests the stop without waiting.
  void request_stop() noexcept { stop_.request(); }
  const stop_signal& signal() const noexcept { return stop_; }
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  void submit(job j);  // any thread
  std::size_t size() const noexcept { return workers_.size(); }

  // The process-wide pool, created on first use.
  static task_pool& shared();

 private:
  void work(std::stop_token stop);

  stop_signal stop_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<job> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace fw
