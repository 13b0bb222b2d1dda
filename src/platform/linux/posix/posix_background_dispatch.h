// Dispatch without an event loop, for the self-checks: background work runs on a
// concurrent pool; the calling thread stands in for the main thread.
#pragma once

#include "platform/dispatch.h"
#include "platform/common/worker_pool.h"

namespace kw::linux_platform {

class PosixBackgroundDispatch : public platform::Dispatch {
 public:
  void async_main(std::function<void()> work) override { work(); }
  bool sync_main(std::function<void()> work) override {
    work();
    return true;
  }
  void async_background(platform::QoS, std::function<void()> work) override {
    pool_.submit(std::move(work));
  }
  void start_repeating_timer(double, std::function<void()>) override {}

 private:
  platform::WorkerPool pool_;
};

}  // namespace kw::linux_platform
