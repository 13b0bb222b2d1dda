// A flag that a thread runs while it is set, and that wakes the thread at once
// when it is cleared: the thread waits on wake_fd() beside its own descriptors,
// which turns readable on clearing, instead of looking at the flag every so often.
// Set and cleared by the thread's owner, which joins the thread before setting
// it again; read from any thread.
#pragma once

#include <atomic>

namespace kw {

class RunFlag {
 public:
  RunFlag();
  ~RunFlag();
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

  RunFlag& operator=(bool running);
  operator bool() const { return running_.load(); }

  // Readable while the flag is clear; -1 when no descriptor could be made (the
  // waiting thread then notices the flag at its next time-out only).
  int wake_fd() const { return fd_; }

 private:
  std::atomic<bool> running_{false};
  const int fd_;
};

}  // namespace kw
