// A manual main queue: work posted to the main thread waits until the test runs
// it with drain(). Background work runs on a real concurrent pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch.h"
#include "platform/sim/journal.h"
#include "platform/common/worker_pool.h"

namespace kw::sim {

class SimDispatch : public platform::Dispatch {
 public:
  explicit SimDispatch(Journal& journal)
      : journal_(journal), main_thread_(std::this_thread::get_id()) {}
  void async_main(std::function<void()> work) override;
  bool sync_main(std::function<void()> work) override;
  void async_background(platform::QoS qos, std::function<void()> work) override;
  void start_repeating_timer(double seconds, std::function<void()> tick) override;

  // Runs queued main-thread work on the calling thread until none is left;
  // returns how many items ran.
  int drain();
  // Waits up to the given time for main-thread work to arrive, then drains.
  int drain_for(std::chrono::milliseconds wait);
  void fire_timer() {
    if (tick_) tick_();
  }
  // The main thread stops running work, as at shutdown: queued work is dropped and
  // sync_main answers false from now on.
  void close();

  double timer_period = 0;
  std::atomic<int> background_tasks{0};  // handed to async_background so far

 private:
  Journal& journal_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable posted_;
  // A sync_main item carries its promise, so dropping it can answer the waiter.
  struct Work {
    std::function<void()> run;
    std::shared_ptr<std::promise<bool>> ran;
  };
  std::deque<Work> main_;
  bool closed_ = false;
  std::function<void()> tick_;
  platform::WorkerPool pool_;
};

}  // namespace kw::sim
