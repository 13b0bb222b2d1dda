// The main thread's once-a-second work, evaluateState() and tickSecond(), for a
// started delegate in the Sender role (automatic trigger: every evaluation walks
// the running applications) and in the Host role, with 300 extra processes of the
// user running. The running applications come from the real QtWorkspace over
// /proc inside an offscreen QGuiApplication; everything else is the in-memory
// machine. Each call is timed on its own and paced a few milliseconds apart, as
// the program calls them seldom, with Qt's events (the workspace's /proc timer)
// and the main queue run between calls. The baseline is one bare
// opendir/readdir/closedir walk of /proc, timed in the same loop just before each
// call. Prints median and worst per call; never fails on a figure.
// Run: build/bench/tray/tray_tick_bench [calls per role and function]
// The Host binds its audio and bridge ports: run it in a network namespace of its
// own (scripts/test does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../median.h"
#include "../processes.h"
#include "app/kestrowin_delegate.h"
#include "bridge/server.h"
#include "discovery/destination.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "platform/linux/qt/qt_workspace.h"
#include "platform/sim/sim_machine.h"
#include "sender/capture_queue.h"
#include "services/host_status.h"

namespace {

using kw::bench::bare_proc_walk;
using kw::bench::Sleepers;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChildren = 300;
constexpr int kDefaultCalls = 1000;
// Far apart enough that the workspace's 250 ms /proc timer fires between calls
// now and then, as in the program; close enough to keep the run short.
constexpr auto kPace = 2ms;
// The /proc watcher compares a process's exe link during its first 2 s.
constexpr auto kSettled = 2200ms;
constexpr double kGoalUs = 1000.0;

// A loopback port that was free a moment ago, so the Host's listeners and the
// Sender's status queries meet nothing else on this machine.
uint16_t free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void reset_process_state() {
  kw::reset_receiver_state();
  kw::reset_playback_state();
  kw::reset_capture_state();
  kw::reset_destination();
  kw::reset_host_status();
  kw::reset_bridge_test_state();
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Samples {
  std::vector<double> call, bare;
  double median() const { return kw::bench::median(call); }
  double worst() const { return call.empty() ? 0.0 : *std::max_element(call.begin(), call.end()); }
};

// Times `call` alone, `calls` times, each right after one bare walk of /proc.
// Between calls Qt's events and the machine's main queue run, untimed.
Samples measure(int calls, kw::sim::SimMachine& machine, const std::function<void()>& call) {
  Samples s;
  s.call.reserve(size_t(calls));
  s.bare.reserve(size_t(calls));
  auto next = Clock::now();
  for (int i = 0; i < calls; ++i) {
    next += kPace;
    std::this_thread::sleep_until(next);
    QCoreApplication::processEvents();
    machine.dispatch.drain();
    machine.journal.clear();  // the sim's record of calls would only grow
    auto start = Clock::now();
    bare_proc_walk();
    s.bare.push_back(us_since(start));
    start = Clock::now();
    call();
    s.call.push_back(us_since(start));
  }
  return s;
}

void report(const char* what, const Samples& s, double baseline_us) {
  std::printf("%-40s %6zu %9.1f %9.1f   %6.3fx %8.2fx\n", what, s.call.size(), s.median(),
              s.worst(), s.median() / baseline_us, s.worst() / baseline_us);
}

struct RoleRun {
  Samples evaluate, tick, walk;
  size_t applications = 0;
};

// One started delegate in a role on a fresh machine whose workspace is the real one.
// The workspace is the role's own: its handler calls back into this delegate.
RoleRun run_role(int64_t role, int calls) {
  using kw::sim::SimDevice;
  kw::linux_platform::QtWorkspace workspace;
  kw::sim::SimMachine machine;
  auto view = machine.view();
  view.workspace = &workspace;
  kw::platform::install(view);
  reset_process_state();

  const SimDevice mic{10, "MacBook Microphone", "mic-uid", 0, std::vector<uint32_t>{1},
                      std::vector<uint32_t>{}};
  const SimDevice virtual_mic{20, "BlackHole 2ch", "bh-uid", kw::platform::kTransportVirtual,
                              std::vector<uint32_t>{2}, std::vector<uint32_t>{2}};
  const SimDevice speakers{30, "Speakers", "spk-uid", 0, std::vector<uint32_t>{},
                           std::vector<uint32_t>{2}};
  if (role == kw::kRoleSender) {
    // A laptop with a microphone and a Host typed in by hand; automatic trigger.
    machine.audio.devices = {mic, speakers};
    machine.settings.values["SenderTriggerMode"] = int64_t{0};
    machine.settings.values["ManualHostIP"] = std::string("127.0.0.1");
  } else {
    // A headless machine: the loopback device, no microphone.
    machine.audio.devices = {virtual_mic, speakers};
  }
  machine.settings.values["KestrowinRole"] = role;

  RoleRun run;
  {
    kw::KestrowinDelegate delegate;
    delegate.hostAudioPort = free_port(SOCK_DGRAM);
    delegate.hostBridgePort = free_port(SOCK_STREAM);
    delegate.applicationDidFinishLaunching();
    run.applications = workspace.running_applications().size();

    run.evaluate = measure(calls, machine, [&] { delegate.evaluateState(); });
    run.tick = measure(calls, machine, [&] { delegate.tickSecond(); });
    if (role == kw::kRoleSender)
      run.walk = measure(calls, machine, [&] { delegate.isRemoteViewerOpen(); });
    delegate.applicationWillTerminate();
    // Answers of status queries still under way call back into the delegate;
    // they are dropped, not run, once the main queue is closed.
    machine.dispatch.close();
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : kDefaultCalls;
  if (calls < 1) calls = kDefaultCalls;
  // Children first, while this process has one thread.
  Sleepers sleepers(kChildren);
  const auto spawned = Clock::now();

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // The settle wait keeps the processes' first seconds out of the timer's refreshes.
  std::this_thread::sleep_until(spawned + kSettled);

  std::printf("tray_tick_bench: %zu sleeps started, %d numeric entries in /proc, %d calls each,\n"
              "one every %lld ms; the workspace is the real /proc one\n",
              sleepers.size(), bare_proc_walk(), calls, static_cast<long long>(kPace.count()));

  RoleRun sender = run_role(kw::kRoleSender, calls);
  RoleRun host = run_role(kw::kRoleHost, calls);
  kw::platform::install({});

  std::vector<double> bare;
  for (const Samples* s : {&sender.evaluate, &sender.tick, &sender.walk, &host.evaluate,
                           &host.tick})
    bare.insert(bare.end(), s->bare.begin(), s->bare.end());
  const double baseline_us = kw::bench::median(bare);
  const double bare_worst = *std::max_element(bare.begin(), bare.end());

  std::printf("\n%-40s %6s %9s %9s   %7s %9s\n", "", "calls", "median us", "worst us",
              "med/bare", "worst/bare");
  std::printf("%-40s %6zu %9.1f %9.1f   (baseline)\n", "bare opendir/readdir/closedir of /proc",
              bare.size(), baseline_us, bare_worst);
  report("Sender (automatic) evaluateState()", sender.evaluate, baseline_us);
  report("Sender (automatic) tickSecond()", sender.tick, baseline_us);
  report("  isRemoteViewerOpen() by itself", sender.walk, baseline_us);
  report("Host evaluateState()", host.evaluate, baseline_us);
  report("Host tickSecond()", host.tick, baseline_us);
  std::printf("  %zu running applications listed for the Sender, %zu for the Host\n",
              sender.applications, host.applications);
  std::printf("goal: <= 1 ms per call (%.0f us); worst of all four: %.1f us\n", kGoalUs,
              std::max({sender.evaluate.worst(), sender.tick.worst(), host.evaluate.worst(),
                        host.tick.worst()}));
  return 0;
}
