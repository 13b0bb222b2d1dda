#include "platform/linux/posix/posix_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kw::linux_platform {

namespace {
constexpr std::string_view kLockName = "kestrowin.lock";

pid_t read_holder(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text ? pid_t(pid) : 0;
}
}  // namespace

std::optional<InstanceLock> InstanceLock::acquire(const std::string& path, Taken* taken) {
  // Not O_TRUNC: the holder's PID must survive a look by the next start.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (taken && errno == EWOULDBLOCK) *taken = {true, read_holder(fd)};
    close(fd);
    return std::nullopt;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)(pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size()));
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);  // closing lets go of the lock
}

std::string instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/" + std::string(kLockName);
  // Without a runtime folder: a private folder of our own in /tmp, refused when
  // it exists with another owner or open permissions.
  std::string dir = "/tmp/kestrowin-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return dir + "/" + std::string(kLockName);
}

}  // namespace kw::linux_platform
