// Full CPU load for the latency benchmark: busy processes, as many per core as
// asked, started and stopped by PID. Each child only spins (no allocation, no
// locks: it is forked from a process with threads) and dies with the benchmark
// should that be killed outright.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kw::bench {

class BusyProcesses {
 public:
  explicit BusyProcesses(int per_core) {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < per_core * (cores > 0 ? cores : 1); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long spin = 0;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace kw::bench
