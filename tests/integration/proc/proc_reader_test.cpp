/*
 * Checks how a ProcReader tells the user's applications from other processes, lists the pids under
 * a root and converts uptime to clock ticks. Table rows pair a FakeProcess with the answer
 * expected for it; a FakeProcTree writes the processes as files, and a reader given that root and
 * the user's uid must get the answers back from those files alone. The last test also reads the
 * real /proc, to show that start times and uptime can be compared there.
 */
#include "platform/linux/proc/proc_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_proc_tree.h"

namespace kw::linux_platform {
namespace {

using testing::fake_process;
using testing::FakeProcess;
using testing::FakeProcTree;
using testing::kOtherUser;
using testing::kUser;
using testing::nul_ended;

// The expected identifier is this file's name without its folder and ".desktop", here
// org.remmina.Remmina-file. It differs from org.remmina.Remmina, which the executable gives, so a
// row shows which source was used.
const std::string kRemminaFile = "/usr/share/applications/org.remmina.Remmina-file.desktop";
const std::string kTerminalFile = "/usr/share/applications/org.gnome.Terminal.desktop";

// One row of the table: a process to lay out and what the reader must say of it. When readable is
// false the two expectations after it are not compared.
struct Case {
  const char* what;
  FakeProcess process;
  bool readable = true;  // false: the reader answers nothing
  // True does not imply an identifier: a shell or a plain sleep is an application of the user with
  // none.
  bool application = true;
  std::optional<std::string> identifier;
};

// The pid is the one the launcher recorded, not necessarily the process's own. Process 101 with
// 101 here was launched from the file itself; process 103 with 7 only inherited the variables, so
// its file is ignored and its exe decides.
std::string launched(const std::string& file, pid_t pid) {
  return nul_ended({"LANG=C.UTF-8", "GIO_LAUNCHED_DESKTOP_FILE=" + file,
                    "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid), "TERM=xterm"});
}

TEST(ProcReaderTest, IdentifiesTheApplicationsOfTheUser) {
  const auto p = fake_process;
  // Pids must differ between rows, since the whole table is laid out before the first read and a
  // repeated pid would replace the earlier process. Explicit string lengths keep the embedded
  // NULs: 23 for "x2goclient\0--unixhelper" is 10 + 1 + 12, which leaves out the final NUL on
  // purpose. A comm of exactly 15 bytes may be a cut name, so "gnome-connectio" stands for
  // gnome-connections, while the 13 bytes of "gnome-connect" were not cut and match no viewer.
  const Case kCases[] = {
      // Launched from a desktop file.
      {"the desktop file wins over the exe",
       p(101).with_exe("/usr/bin/remmina").with_environ(launched(kRemminaFile, 101)), true, true,
       "org.remmina.Remmina-file"},
      {"a desktop file in a subfolder",
       p(102).with_environ(launched("/home/u/.local/share/applications/kde4/krdc.desktop", 102)),
       true, true, "kde4-krdc"},
      {"inherited from a parent, exe a viewer",
       p(103).with_exe("/usr/bin/xfreerdp").with_environ(launched(kRemminaFile, 7)), true, true,
       "xfreerdp"},
      {"inherited by a terminal's shell",
       p(104).with_exe("/usr/bin/bash").with_environ(launched(kTerminalFile, 9)), true, true,
       std::nullopt},
      {"inherited from a pid that begins with this one's digits",
       p(105).with_exe("/usr/bin/bash").with_environ(launched(kRemminaFile, 1050)), true, true,
       std::nullopt},
      {"pid followed by other text",
       p(106)
           .with_exe("/usr/bin/bash")
           .with_environ(nul_ended({"GIO_LAUNCHED_DESKTOP_FILE=" + kRemminaFile,
                                    "GIO_LAUNCHED_DESKTOP_FILE_PID=106x"})),
       true, true, std::nullopt},
      {"only a longer name that ends in the variable's",
       p(107)
           .with_exe("/usr/bin/krdc")
           .with_environ(nul_ended({"XGIO_LAUNCHED_DESKTOP_FILE=" + kRemminaFile,
                                    "GIO_LAUNCHED_DESKTOP_FILE_PID=107"})),
       true, true, "org.kde.krdc"},
      {"no final NUL, entries without '='",
       p(108).with_environ(std::string("JUNK\0\0GIO_LAUNCHED_DESKTOP_FILE_PID=108\0", 40) +
                           "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/vinagre.desktop"),
       true, true, "vinagre"},
      {"an empty file name", p(109).with_exe("/usr/bin/anydesk").with_environ(launched("", 109)),
       true, true, "anydesk"},
      // Known by the executable.
      {"a viewer's exe", p(110).with_exe("/usr/bin/krdc"), true, true, "org.kde.krdc"},
      {"replaced by an upgrade", p(111).with_exe("/usr/bin/krdc (deleted)"), true, true,
       "org.kde.krdc"},
      {"a viewer's name as a folder", p(112).with_exe("/opt/krdc/bin/sleep"), true, true,
       std::nullopt},
      {"exe unreadable: comm cut to 15 bytes",
       p(113).with_exe(std::nullopt).with_comm("gnome-connectio"), true, true,
       "org.gnome.Connections"},
      {"exe unreadable: a short comm", p(114).with_exe(std::nullopt).with_comm("x2goclient"), true,
       true, "x2goclient"},
      {"exe unreadable: a cut name of no viewer",
       p(115).with_exe(std::nullopt).with_comm("gnome-connect"), true, true, std::nullopt},
      {"comm with spaces and parentheses",
       p(116).with_exe("/usr/bin/krdc").with_comm("a) b (c) S 1").with_start_time(4242), true, true,
       "org.kde.krdc"},
      // A viewer's own program in a helper mode is no viewer.
      {"x2goclient's helper",
       p(117)
           .with_exe("/usr/bin/x2goclient")
           .with_cmdline(nul_ended({"x2goclient", "--unixhelper"})),
       true, true, std::nullopt},
      {"x2goclient's helper, launched from the client's desktop file",
       p(118)
           .with_exe("/usr/bin/x2goclient")
           .with_cmdline(nul_ended({"/usr/bin/x2goclient", "--debug", "--unixhelper"}))
           .with_environ(launched("/usr/share/applications/x2goclient.desktop", 7)),
       true, true, std::nullopt},
      {"x2goclient's helper, exe unreadable",
       p(119)
           .with_exe(std::nullopt)
           .with_comm("x2goclient")
           .with_cmdline(nul_ended({"x2goclient", "--unixhelper"})),
       true, true, std::nullopt},
      {"x2goclient with other arguments",
       p(140)
           .with_exe("/usr/bin/x2goclient")
           .with_cmdline(nul_ended({"x2goclient", "--unixhelper=1", "-unixhelper", "--no-menu"})),
       true, true, "x2goclient"},
      {"the helper's argument only as the program's name",
       p(141).with_exe("/usr/bin/x2goclient").with_cmdline(nul_ended({"--unixhelper"})), true, true,
       "x2goclient"},
      {"the helper's argument, cmdline without its last NUL",
       p(142)
           .with_exe("/usr/bin/x2goclient")
           .with_cmdline(std::string("x2goclient\0--unixhelper", 23)),
       true, true, std::nullopt},
      {"another viewer given x2goclient's helper argument",
       p(143).with_exe("/usr/bin/remmina").with_cmdline(nul_ended({"remmina", "--unixhelper"})),
       true, true, "org.remmina.Remmina"},
      {"x2goclient's command line unreadable: the viewer",
       p(144).with_exe("/usr/bin/x2goclient").with_cmdline(""), true, true, "x2goclient"},
      // Whose process, and whether it is one.
      {"setuid: the real uid counts", p(120).with_uids(kUser, 0), true, true, std::nullopt},
      {"another user's", p(121).with_uids(kOtherUser, kOtherUser), true, false, std::nullopt},
      {"another user's, with the user's effective uid", p(122).with_uids(kOtherUser, kUser), true,
       false, std::nullopt},
      {"no Uid line: the folder's owner", p(123).with_status("Name:\tsleep\nPid:\t123\n"), true,
       true, std::nullopt},
      {"a kernel thread",
       p(124)
           .with_exe(std::nullopt)
           .with_cmdline("")
           .with_comm("kworker/0:1")
           .with_flags(0x04208040),
       true, false, std::nullopt},
      {"no exe and no command line", p(125).with_exe(std::nullopt).with_cmdline(""), true, false,
       std::nullopt},
      {"a zombie", p(126).with_exe("/usr/bin/krdc").with_state('Z'), true, false, std::nullopt},
      {"a thread, not its group's leader", p(127).with_tgid(90), true, false, std::nullopt},
      // Unreadable.
      {"stat cut short", p(130).with_stat("130 (sleep) S 1 130 130 0 -1 4194304 0"), false, false,
       std::nullopt},
      {"stat without parentheses",
       p(131).with_stat("131 sleep S 1 131 131 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 100 0"), false,
       false, std::nullopt},
      {"start time not a number",
       p(132).with_stat("132 (sleep) S 1 132 132 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 1e9 0"),
       false, false, std::nullopt},
  };
  FakeProcTree tree;
  for (const auto& c : kCases) tree.add(c.process);
  // The uid decides whose processes count as applications; rows with kOtherUser as the real uid
  // must come back with application false, even when the effective uid is kUser.
  ProcReader reader(tree.root(), kUser);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto read = reader.read(c.process.pid);
    // A mismatch here does not end the test, so the remaining rows are still checked.
    EXPECT_EQ(read.has_value(), c.readable);
    // Guards the dereferences below when nothing was read, and skips rows whose other expectations
    // have no meaning.
    if (!read || !c.readable) continue;
    EXPECT_EQ(read->application, c.application);
    EXPECT_EQ(read->identifier, c.identifier);
    // Also proves that stat was split at the right place. Process 116 has the comm "a) b (c) S 1",
    // so cutting at the first closing parenthesis would shift the fields and miss its start time
    // of 4242.
    EXPECT_EQ(read->start_time, c.process.start_time);
  }
  EXPECT_FALSE(reader.read(999)) << "a process that has ended";
}

TEST(ProcReaderTest, ListsEveryPidOnceAndNothingElse) {
  FakeProcTree tree;
  for (pid_t pid : {30, 7, 4000}) tree.add(fake_process(pid));
  // The folder is renamed to .ended-1 and not deleted, so the listing must pass over that name as
  // well as the missing 7.
  tree.end(7);
  std::filesystem::create_directory(tree.root() + "/self");
  // A name made of digits is not enough: 0 is no process's pid and must be left out like "self".
  std::filesystem::create_directory(tree.root() + "/0");
  ProcReader reader(tree.root(), kUser);
  std::vector<ProcListing> listing{{1, 1}};  // left over from an earlier call
  ASSERT_TRUE(reader.list(listing));
  std::vector<pid_t> pids;
  for (const auto& entry : listing) pids.push_back(entry.pid);
  // Directory order is unspecified, so the pids are sorted before the comparison.
  std::ranges::sort(pids);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(pids, (std::vector<pid_t>{30, 4000}));

  ProcReader missing(tree.root() + "/none", kUser);
  EXPECT_FALSE(missing.list(listing));
  // The vector still held 30 and 4000 from the successful call, so a failed listing has to clear
  // it and not leave stale pids behind.
  EXPECT_TRUE(listing.empty());
  EXPECT_FALSE(missing.read(30));
}

TEST(ProcReaderTest, UptimeInClockTicks) {
  FakeProcTree tree;
  tree.set_uptime(1234.56);
  // The tree counts 100 ticks to the second, so 1234.56 s must give exactly 123456, with the
  // hundredths kept.
  EXPECT_EQ(ProcReader(tree.root(), kUser).uptime_ticks(), 123456u);
  ProcReader real("/proc", kUser);
  auto a = real.uptime_ticks();
  ASSERT_TRUE(a);
  // This process runs under kUser, which is its own real uid, so the reader must call it an
  // application.
  auto self = real.read(getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->application);
  // Uptime was taken while this process was already running, so its start cannot be later.
  // Different units or a different starting point for the two values could break this order.
  EXPECT_LE(self->start_time, *a) << "stat's start time and uptime share a clock";
}

}  // namespace
}  // namespace kw::linux_platform
