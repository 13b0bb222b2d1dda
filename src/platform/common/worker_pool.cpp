#include "platform/common/worker_pool.h"

#include <chrono>
#include <thread>

namespace kw::platform {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(10);
}

WorkerPool::WorkerPool(size_t max_workers) : max_workers_(max_workers) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  all_done_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || workers_ >= max_workers_) {
    work_ready_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { worker(); }).detach();
}

void WorkerPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_ready_.wait_for(lock, kIdleLifetime,
                                     [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --workers_;
  if (workers_ == 0) all_done_.notify_all();
}

}  // namespace kw::platform
