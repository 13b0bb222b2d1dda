// Extra processes for the /proc benchmarks, and the bare walk of /proc they are
// measured against.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kw::bench {

// "sleep 600" children, killed and reaped by PID on every way out. Start them
// before any thread exists; each dies with this process should it be killed
// outright.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// opendir, readdir to the end, closedir; the number of PIDs listed.
inline int bare_proc_walk() {
  int entries = 0;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir))
      entries += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
    closedir(dir);
  }
  return entries;
}

}  // namespace kw::bench
