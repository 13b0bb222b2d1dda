// Child processes for the benchmarks (extra processes for the /proc ones, load for
// the audio one), and the bare walk of /proc the /proc ones are measured against.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kw::bench {

// Child processes that each run `body` (which never returns), killed and reaped
// by PID on every way out; each dies with this process should it be killed
// outright. Fork them before any thread exists, or give them a body that takes no
// lock and allocates nothing.
class Children {
 public:
  Children(long count, void (*body)()) {
    for (long i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// "sleep 600" children.
class Sleepers : public Children {
 public:
  explicit Sleepers(int count)
      : Children(count, [] { execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr)); }) {}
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
