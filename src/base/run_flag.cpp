#include "base/run_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kw {

// Readable from the start: a thread started without setting the flag ends at once.
RunFlag::RunFlag() : fd_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunFlag::~RunFlag() {
  if (fd_ >= 0) close(fd_);
}

RunFlag& RunFlag::operator=(bool running) {
  running_.store(running);
  if (fd_ < 0) return *this;
  uint64_t count = 1;
  if (running) {
    ssize_t drained = read(fd_, &count, sizeof count);  // EAGAIN when already drained
    (void)drained;
  } else {
    ssize_t written = write(fd_, &count, sizeof count);  // cannot overflow: drained at each set
    (void)written;
  }
  return *this;
}

}  // namespace kw
