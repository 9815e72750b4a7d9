#include "fw/task_pool.hpp"

#include <algorithm>

namespace fw {

task_pool::task_pool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token st) { work(st); });
}

task_pool::~task_pool() { stop(); }

void task_pool::stop() {
  stop_.request();
  std::deque<job> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.request_stop();
    dropped.swap(queue_);
  }
  ready_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may answer its call as they go
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void task_pool::submit(job j) {
  {
    std::lock_guard lock(mutex_);
    if (stop_.requested()) return;  // j is dropped outside the lock
    queue_.push_back(std::move(j));
  }
  ready_.notify_one();
}

void task_pool::work(std::stop_token stop) {
  const stop_scope scope(stop_);
  for (;;) {
    job j;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      j = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      j(stop_.token());
    } catch (...) {
      // A job answers its own call; an escaped exception must not end the worker.
    }
  }
}

task_pool& task_pool::shared() {
  // Blocking work (network, disk) dominates, so more workers than cores pays off.
  static task_pool pool(std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace fw
