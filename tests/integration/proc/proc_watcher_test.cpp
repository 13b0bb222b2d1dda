#include "platform/linux/proc/proc_watcher.h"

#include <gtest/gtest.h>

#include "fake_proc_tree.h"

namespace kw::linux_platform {
namespace {

using testing::FakeProcess;
using testing::FakeProcTree;
using testing::kLongAgo;
using testing::kOtherUser;
using testing::kUptimeSeconds;
using testing::kUser;

FakeProcess running(pid_t pid, std::optional<std::string> exe = "/usr/bin/sleep") {
  return testing::fake_process(pid).with_exe(std::move(exe));
}

// "pid:identifier" of each application, "-" for none.
std::vector<std::string> seen(const ProcWatcher& watcher) {
  std::vector<std::string> out;
  for (const auto& app : watcher.applications())
    out.push_back(std::to_string(app.pid) + ":" + app.identifier.value_or("-"));
  return out;
}

using Seen = std::vector<std::string>;

TEST(ProcWatcherTest, ReportsLaunchesQuitsAndReusedPids) {
  FakeProcTree tree;
  tree.add(running(20));
  tree.add(running(300, "/usr/bin/krdc"));
  ProcWatcher watcher(tree.root(), kUser);
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-", "300:org.kde.krdc"}));
  EXPECT_FALSE(watcher.refresh()) << "nothing happened";
  // The kernel may drop and remake a folder's inode: the start time tells it is
  // the same process.
  tree.add(running(20));
  EXPECT_FALSE(watcher.refresh());

  tree.add(running(150, "/usr/bin/xfreerdp"));
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-", "150:xfreerdp", "300:org.kde.krdc"}));

  tree.end(300);
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-", "150:xfreerdp"}));

  // pid 150 ends and a new process starts under it before the next look.
  tree.add(running(150).with_start_time(kLongAgo + 50));
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-", "150:-"}));

  // Both end and the same kind of process starts under 20: still a change.
  tree.end(150);
  tree.add(running(20).with_start_time(kLongAgo + 60));
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-"}));
  EXPECT_FALSE(watcher.refresh());
}

TEST(ProcWatcherTest, ProcessesThatAreNoApplicationsChangeNothing) {
  FakeProcTree tree;
  tree.add(running(20));
  ProcWatcher watcher(tree.root(), kUser);
  watcher.refresh();

  tree.add(running(40, "/usr/bin/krdc").with_uids(kOtherUser, kOtherUser));
  tree.add(running(41, std::nullopt).with_cmdline(""));
  tree.add(running(42).with_stat("42 (sleep"));
  EXPECT_FALSE(watcher.refresh());
  tree.end(40);
  tree.end(41);
  tree.end(42);
  EXPECT_FALSE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"20:-"}));
}

// A launcher's child runs the launcher's program until it execs; a wrapper
// script execs the real program. Both happen in a process's first moments.
TEST(ProcWatcherTest, AYoungProcessIsSeenAgainAfterAnExec) {
  FakeProcTree tree;
  const uint64_t now = uint64_t(kUptimeSeconds * 100);
  tree.add(running(60, "/usr/bin/gnome-shell").with_start_time(now - 10));  // 0.1 s old
  ProcWatcher watcher(tree.root(), kUser);
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"60:-"}));

  tree.exec(60, "/usr/bin/remmina");
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"60:org.remmina.Remmina"}));

  // Settled after two seconds: a later exec is not looked for.
  tree.set_uptime(kUptimeSeconds + 2);
  EXPECT_FALSE(watcher.refresh());
  tree.exec(60, "/usr/bin/krdc");
  EXPECT_FALSE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"60:org.remmina.Remmina"}));
}

// x2goclient forks and execs itself as its helper: between the two, the child
// runs the client's program with the client's command line; after, the exe link
// is the same.
TEST(ProcWatcherTest, AForkReadBeforeItsExecIsSeenAgainAfterIt) {
  FakeProcTree tree;
  const uint64_t now = uint64_t(kUptimeSeconds * 100);
  constexpr unsigned long kForkedWithoutExec = 0x00400040;  // PF_RANDOMIZE | PF_FORKNOEXEC
  const std::string client_cmdline = testing::nul_ended({"x2goclient"});
  tree.add(running(70, "/usr/bin/x2goclient").with_cmdline(client_cmdline));
  auto child = running(71, "/usr/bin/x2goclient")
                   .with_cmdline(client_cmdline)
                   .with_start_time(now - 1)
                   .with_flags(kForkedWithoutExec);
  tree.add(child);
  ProcWatcher watcher(tree.root(), kUser);
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"70:x2goclient", "71:x2goclient"}));
  EXPECT_FALSE(watcher.refresh()) << "not exec'd yet";

  tree.exec(child.with_cmdline(testing::nul_ended({"x2goclient", "--unixhelper"}))
                .with_flags(0x00400000));
  EXPECT_TRUE(watcher.refresh());
  EXPECT_EQ(seen(watcher), (Seen{"70:x2goclient", "71:-"}));
  EXPECT_FALSE(watcher.refresh());
}

}  // namespace
}  // namespace kw::linux_platform
