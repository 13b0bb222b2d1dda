/*
 * Keeps main-thread work in a mutex-guarded queue until drain() runs it, while background work
 * goes straight to the pool. A blocking sync_main shares a promise with its queue entry: drain()
 * answers it with true after the run, close() with false when it drops the entry.
 */
#include "platform/sim/sim_dispatch.h"


namespace kw::sim {

void SimDispatch::async_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  main_.push_back({std::move(work), nullptr});
  posted_.notify_all();
}

bool SimDispatch::sync_main(std::function<void()> work) {
  // Queued instead, the work would wait for a drain() that this blocked thread could no longer
  // make.
  if (std::this_thread::get_id() == main_thread_) {
    work();
    return true;
  }
  auto ran = std::make_shared<std::promise<bool>>();
  auto result = ran->get_future();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    main_.push_back({std::move(work), ran});
    posted_.notify_all();
  }
  return result.get();
}

void SimDispatch::close() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapping the queue out lets the promises be answered after the lock is released.
    dropped.swap(main_);
  }
  for (auto& work : dropped)
    if (work.ran) work.ran->set_value(false);
}

void SimDispatch::async_background(platform::QoS, std::function<void()> work) {
  ++background_tasks;
  pool_.submit(std::move(work));
}

void SimDispatch::start_repeating_timer(double seconds, std::function<void()> tick) {
  journal_.add("dispatch.timer");
  timer_period = seconds;
  tick_ = std::move(tick);
}

int SimDispatch::drain() {
  int ran = 0;
  for (;;) {
    Work work;
    {
      // The lock covers only the pop, so the running work can itself post more, which this same
      // loop then runs.
      std::lock_guard lock(mutex_);
      if (main_.empty()) return ran;
      work = std::move(main_.front());
      main_.pop_front();
    }
    work.run();
    if (work.ran) work.ran->set_value(true);
    ++ran;
  }
}

int SimDispatch::drain_for(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    posted_.wait_for(lock, wait, [this] { return !main_.empty(); });
  }
  return drain();
}

}  // namespace kw::sim
