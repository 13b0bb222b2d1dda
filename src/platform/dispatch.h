// Work hand-over between threads: the main thread's queue, concurrent background
// queues, and the main thread's repeating timer.
#pragma once

#include <functional>

namespace kw::platform {

enum class QoS { UserInitiated, Utility };

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual void async_main(std::function<void()> work) = 0;
  // Runs work on the main thread and returns when it has run: true. False, with
  // the work not run, once the main thread runs no more work (shutting down).
  [[nodiscard]] virtual bool sync_main(std::function<void()> work) = 0;
  virtual void async_background(QoS qos, std::function<void()> work) = 0;
  // First firing one period after the call; never stopped.
  virtual void start_repeating_timer(double seconds, std::function<void()> tick) = 0;
};

}  // namespace kw::platform
