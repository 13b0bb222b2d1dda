// One running program per user session: a lock on a file in the user's runtime
// folder, held for the life of the process. The kernel lets go of it when the
// process ends however it ends, so a crashed instance never blocks the next one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kw::linux_platform {

class InstanceLock {
 public:
  // Takes the lock at `path` (its folder must exist), or says why not.
  struct Taken {
    bool by_another = false;  // false: the file could not be opened
    pid_t holder = 0;         // 0 when the holder could not be read
  };
  static std::optional<InstanceLock> acquire(const std::string& path, Taken* taken);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// $XDG_RUNTIME_DIR/kestrowin.lock, else one in the temporary folder named after
// the user id; empty when neither can be made.
std::string instance_lock_path();

}  // namespace kw::linux_platform
