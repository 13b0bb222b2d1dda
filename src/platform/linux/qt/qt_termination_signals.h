// SIGINT and SIGTERM end the program the way its own quit does. The handler only
// writes a byte to a pipe; the event loop watches the other end and makes the call.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace kw::linux_platform {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> on_signal);
  ~TerminationSignals();  // puts the previous handlers back
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[2] = {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kw::linux_platform
