// The cost of watching /proc for launches and quits, with 300 extra processes
// running, beside a bare listing of /proc (opendir, readdir to the end, closedir)
// measured in the same run:
//   - a refresh that finds nothing new (what runs 4 times a second almost always),
//   - a refresh while the 300 are in their first seconds (their exe links compared),
//   - a first refresh, which reads every process.
// Prints per-call times, the ratio to the bare listing and the CPU share at 4
// calls a second; never fails on a figure. Processes that other work starts
// during the run are read like any launch and raise the "nothing new" figure; in
// a PID namespace of its own it sees only its own processes:
//   unshare --pid --fork --mount-proc build/bench/proc/proc_refresh_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "../median.h"
#include "../processes.h"
#include "platform/linux/proc/proc_watcher.h"

namespace {

using kw::bench::bare_proc_walk;
using kw::bench::Sleepers;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChildren = 300;
constexpr int kCallsPerBatch = 50;
constexpr int kBatches = 40;
constexpr int kFirstRefreshes = 15;
constexpr double kCallsPerSecond = 4.0;
// The watcher reads a process's exe link again during its first two seconds.
constexpr auto kSettled = 2200ms;

// Median time of one call in microseconds, from batches of calls.
double per_call_us(const std::function<void()>& call, int batches = kBatches) {
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) call();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                      kCallsPerBatch);
  }
  return kw::bench::median(samples);
}

void report(const char* what, double us, double baseline_us) {
  std::printf("%-44s %9.1f us  %6.2fx bare  %7.4f%% CPU at 4/s\n", what, us, us / baseline_us,
              us * 1e-6 * kCallsPerSecond * 100.0);
}

}  // namespace

int main() {
  Sleepers sleepers(kChildren);
  const auto spawned = Clock::now();
  std::printf("proc_refresh_bench: %zu sleeps started, %d numeric entries in /proc\n",
              sleepers.size(), bare_proc_walk());

  using kw::linux_platform::ProcWatcher;
  ProcWatcher watcher("/proc", getuid());
  int changed = 0, calls = 0;
  auto refresh = [&] {
    changed += watcher.refresh();
    ++calls;
  };
  watcher.refresh();
  // Still inside the 300's first seconds: their exe links are compared each call.
  double young_us = per_call_us(refresh, 10);
  int young_changed = changed, young_calls = calls;

  std::this_thread::sleep_until(spawned + kSettled);
  watcher.refresh();  // the 300 settle
  changed = calls = 0;
  double bare_us = per_call_us([] { bare_proc_walk(); });
  double idle_us = per_call_us(refresh);
  double bare_again_us = per_call_us([] { bare_proc_walk(); });

  std::vector<double> first;
  size_t applications = 0;
  for (int i = 0; i < kFirstRefreshes; ++i) {
    ProcWatcher fresh("/proc", getuid());
    auto start = Clock::now();
    fresh.refresh();
    first.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    applications = fresh.applications().size();
  }
  double first_us = kw::bench::median(first);

  double baseline_us = (bare_us + bare_again_us) / 2;
  std::printf("%-44s %9.1f us  (before %.1f, after %.1f)\n",
              "bare opendir/readdir/closedir of /proc", baseline_us, bare_us, bare_again_us);
  report("refresh, nothing new", idle_us, baseline_us);
  std::printf("  %d of %d calls found a change made by other processes\n", changed, calls);
  report("refresh, 300 processes in their first 2 s", young_us, baseline_us);
  std::printf("  %d of %d calls found a change\n", young_changed, young_calls);
  // Once, at the first registration; afterwards each launch costs its share.
  std::printf("%-44s %9.1f us  %6.2fx bare  (once)\n", "first refresh (reads every process)",
              first_us, first_us / baseline_us);
  std::printf("  %zu applications of uid %d; %.1f us per listed process, paid once per launch\n",
              applications, int(getuid()), first_us / bare_proc_walk());
  return 0;
}
