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

namespace fw {

class task_pool {
 public:
  using job = std::function<void(std::stop_token)>;

  explicit task_pool(std::size_t workers);
  ~task_pool();  // stops the workers; jobs not yet started are dropped
  task_pool(const task_pool&) = delete;
  task_pool& operator=(const task_pool&) = delete;

  void submit(job j);  // any thread
  std::size_t size() const noexcept { return workers_.size(); }

  // The process-wide pool, created on first use.
  static task_pool& shared();

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<job> queue_;
  std::vector<std::jthread> workers_;
};

}  // namespace fw
