// Dispatch on Qt's event loop: main-thread work waits in a queue of our own, and
// an event posted to an object living on the thread that made the dispatch wakes
// that thread to run it.
#pragma once

#include <memory>

#include "platform/dispatch.h"
#include "platform/common/worker_pool.h"

namespace kw::linux_platform {

class QtDispatch : public platform::Dispatch {
 public:
  QtDispatch();
  ~QtDispatch() override;  // closes, then waits for the background work

  void async_main(std::function<void()> work) override;
  bool sync_main(std::function<void()> work) override;
  void async_background(platform::QoS qos, std::function<void()> work) override;
  void start_repeating_timer(double seconds, std::function<void()> tick) override;

  // Called once the event loop has ended: threads waiting in sync_main return
  // without their work having run, and later main-thread work is dropped, so no
  // background task can wait for a loop that will never run again.
  void close();

 private:
  struct Gate;
  class Mailbox;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Mailbox> main_;
  platform::WorkerPool pool_;
};

}  // namespace kw::linux_platform
