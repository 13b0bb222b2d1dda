#include "platform/sim/sim_dispatch.h"

#include <future>

namespace kw::sim {

void SimDispatch::async_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  main_.push_back(std::move(work));
  posted_.notify_all();
}

void SimDispatch::sync_main(std::function<void()> work) {
  if (std::this_thread::get_id() == main_thread_) {
    work();
    return;
  }
  std::promise<void> done;
  async_main([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SimDispatch::async_background(platform::QoS, std::function<void()> work) {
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
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (main_.empty()) return ran;
      work = std::move(main_.front());
      main_.pop_front();
    }
    work();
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
