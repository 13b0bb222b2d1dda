// A concurrent queue: tasks run at once on a free worker, a new worker is started
// while all are busy (up to a cap), and idle workers end after a while. One slow
// task therefore never holds up another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kw::platform {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers = 64);
  ~WorkerPool();  // waits for every queued and running task
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void worker();

  const size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> tasks_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kw::platform
