#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/qt/qt_workspace.h"

extern char** environ;

namespace kw::linux_platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process, killed and reaped by its pid when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);  // reaped at once: no zombie stays listed
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-workspace-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool lists(QtWorkspace& workspace, const std::optional<std::string>& identifier) {
  for (const auto& app : workspace.running_applications())
    if (!app.terminated && app.bundle_identifier == identifier) return true;
  return false;
}

// Runs the event loop until done() turns true or the guard runs out.
template <class Done>
void run_loop_until(Done done, std::chrono::milliseconds guard) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(guard, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(PrettyHostnameTest, ReadsTheShellQuotedValue) {
  struct Case {
    const char* machine_info;
    std::optional<std::string> name;
  };
  const Case kCases[] = {
      {"PRETTY_HOSTNAME=studio\n", "studio"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Kim's Laptop\"\nDEPLOYMENT=home\n", "Kim's Laptop"},
      {"PRETTY_HOSTNAME='Mac \"mini\"'", "Mac \"mini\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ now\"", "say \"hi\" \\ now"},
      {"  PRETTY_HOSTNAME=Desk\\ One  \r\n", "Desk One"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"unterminated\n", std::nullopt},
      {"PRETTY_HOSTNAME=trailing\\", std::nullopt},
      {"HOSTNAME=plain\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(pretty_hostname(c.machine_info), c.name) << c.machine_info;
}

TEST(DesktopWorkspaceTest, ExecutablePathIsThisProgram) {
  QtWorkspace workspace;
  EXPECT_TRUE(workspace.executable_path().ends_with("/kestrowin_desktop_tests"));
}

// Viewers run as a copy of sleep under a viewer's executable name, and as sleep
// started the way a desktop launcher starts a program (its own pid in
// GIO_LAUNCHED_DESKTOP_FILE_PID; the shell execs, so the pid stays).
TEST(DesktopWorkspaceTest, ListsApplicationsAndTellsOfLaunchesAndQuitsWithinHalfASecond) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const auto viewer_exe = scratch.path() / "krdc";
  std::filesystem::copy_file("/bin/sleep", viewer_exe);
  const std::string kViewerId = "org.kde.krdc";
  const std::string kLaunchedId = "org.example.LaunchedViewer";
  const std::string kLaunchedScript =
      "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec env "
      "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/" + kLaunchedId + ".desktop sleep 30";

  QtWorkspace workspace;
  // Before anyone listens, each call looks at /proc afresh.
  {
    Child viewer({viewer_exe.string(), "30"});
    ASSERT_TRUE(viewer.started());
    EXPECT_TRUE(lists(workspace, kViewerId));
  }
  EXPECT_FALSE(lists(workspace, kViewerId));

  // Other processes of the user come and go meanwhile: each wait is for the
  // first notification after which the list shows the awaited change.
  // The handler looks at the list only while a change is awaited.
  std::optional<std::string> awaited;
  bool awaiting = false, awaited_listed = true;
  int notifications = 0;
  std::optional<Clock::time_point> told_at;
  workspace.on_application_launched_or_terminated([&] {
    ++notifications;
    if (awaiting && !told_at && lists(workspace, awaited) == awaited_listed)
      told_at = Clock::now();
  });
  auto expect_told_in_time = [&](const std::string& id, bool listed, auto&& act) {
    awaited = id;
    awaited_listed = listed;
    awaiting = true;
    told_at.reset();
    const auto start = Clock::now();
    act();
    run_loop_until([&] { return told_at.has_value(); }, 3s);
    awaiting = false;
    ASSERT_TRUE(told_at) << id << (listed ? " launched" : " quit") << " was never told";
    EXPECT_LE(*told_at - start, 500ms) << id << (listed ? " launched" : " quit");
  };

  std::optional<Child> viewer, launched;
  expect_told_in_time(kViewerId, true, [&] {
    viewer.emplace(std::vector<std::string>{viewer_exe.string(), "30"});
  });
  expect_told_in_time(kLaunchedId, true, [&] {
    launched.emplace(std::vector<std::string>{"/bin/sh", "-c", kLaunchedScript});
  });
  EXPECT_TRUE(lists(workspace, kViewerId));
  EXPECT_TRUE(lists(workspace, std::nullopt)) << "this test program, with no identifier";
  expect_told_in_time(kViewerId, false, [&] { viewer.reset(); });
  expect_told_in_time(kLaunchedId, false, [&] { launched.reset(); });

  // Nobody asks for the list: the watch rests and a launch goes untold; the next
  // call lists it and wakes the watch.
  run_loop_until([] { return false; }, kApplicationsWatchRest + 2s);
  const int resting = notifications;
  viewer.emplace(std::vector<std::string>{viewer_exe.string(), "30"});
  run_loop_until([] { return false; }, 1s);
  EXPECT_EQ(notifications, resting) << "told while resting";
  EXPECT_TRUE(lists(workspace, kViewerId));
  expect_told_in_time(kViewerId, false, [&] { viewer.reset(); });
}

}  // namespace
}  // namespace kw::linux_platform
