// The application as the executable runs it, one child process per case: the
// child runs run_application with test hooks and reports through a pipe; the
// parent drives it (signals) and checks the report and the exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/qt/qt_application.h"
#include "platform/platform.h"

namespace kw::linux_platform {
namespace {

using Hooks = std::function<ApplicationHooks(int report)>;

// Sends the line and its newline in a single write. Pipe writes this short are atomic, so lines
// from the main thread and from background tasks can't mix.
void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
}

// Owns one child process, the read end of its report pipe and its temporary settings folder. Tests
// usually read the report first and then call wait_exit; the destructor cleans up whatever is
// left.
class Child {
 public:
  // Starts run_application in a child with its own settings folder.
  // `before` runs in the child first (process limits, say).
  explicit Child(const Hooks& hooks, const std::function<void()>& before = nullptr) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char config[] = "/tmp/kw-app-test-XXXXXX";
    config_ = mkdtemp(config);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (before) before();
      // Set before run_application starts, so the settings of the child land in the temporary
      // folder.
      setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
      char name[] = "kestrowin";
      char* argv[] = {name, nullptr};
      int status = run_application(1, argv, hooks(fds[1]));
      report(fds[1], "returned " + std::to_string(status));
      report(fds[1], platform::current().ui ? "platform kept" : "platform removed");
      // Leaves without running exit handlers or returning into the test runner, which the child
      // has inherited as a copy.
      _exit(status);
    }
    // The parent must drop its copy of the write end, or read would never see the end of the pipe
    // after the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // wait_exit sets pid_ to -1 after reaping, so a finished child is neither killed nor waited
    // for again.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);  // only when a case failed before the child ended
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    std::filesystem::remove_all(config_);
  }

  // Reads until the report holds `until` (or the child closes the pipe).
  std::string read_report(const std::string& until = "") {
    // One deadline of 20 seconds covers the whole call, so a child that keeps sending output can't
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (until.empty() || report_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // On a timeout the partial report is still returned, and the comparison in the test then
      // shows how far the child got.
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      char buffer[256];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      report_.append(buffer, size_t(n));
    }
    // The text accumulates over calls: a second call returns the report from its beginning, not
    // just the new lines.
    return report_;
  }

  // The exit status, or -1 when the child did not end in time.
  int wait_exit() {
    // 2000 rounds of 10 ms give the child about 20 seconds.
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is mapped above 128, for example SIGKILL (9) to 137, so a crash can't
        // pass for status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ stays set here, which lets the destructor kill the child that is still running.
    return -1;
  }

  // Turns into -1 once wait_exit has reaped the child. Don't pass it to kill after that, as -1
  // addresses every process the user may signal.
  pid_t pid() const { return pid_; }
  const std::string& config() const { return config_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string config_;
  std::string report_;
};

// Builds hooks that report both events; `launched` may be null and runs after its line is written.
ApplicationHooks reporting(int fd, std::function<void()> launched) {
  return {[fd, launched] {
            report(fd, "launched");
            if (launched) launched();
          },
          [fd] { report(fd, "will_terminate"); }};
}

// The second terminate must add no further "will_terminate", and the first must run that hook
// before it returns to the caller.
TEST(ApplicationTest, TerminateRunsTerminationOnceAndReturns) {
  Child child([](int fd) {
    return reporting(fd, [fd] {
      auto& p = platform::current();
      bool complete = p.audio && p.ui && p.pasteboard && p.workspace && p.settings && p.windows && p.keys &&
                      p.mic_permission && p.virtual_displays && p.dispatch && p.clock;
      report(fd, complete ? "services complete" : "services missing");
      // Level 1 shows that the hook runs inside the event loop, and not in a nested one.
      report(fd, "loop level " + std::to_string(QThread::currentThread()->loopLevel()));
      p.ui->terminate();
      p.ui->terminate();
      report(fd, "terminate returned");
    });
  });
  EXPECT_EQ(child.read_report(),
            "launched\nservices complete\nloop level 1\nwill_terminate\nterminate returned\n"
            "returned 0\nplatform removed\n");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ApplicationTest, AsksForAsManyDescriptorsAsTheSystemAllows) {
  Child child(
      [](int fd) {
        return reporting(fd, [fd] {
          rlimit limit{};
          getrlimit(RLIMIT_NOFILE, &limit);
          report(fd, limit.rlim_cur == limit.rlim_max ? "soft limit at the hard one"
                                                      : "soft limit low");
          platform::current().ui->terminate();
        });
      },
      [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Puts the soft limit below the hard one, so the application has something to raise: a
        // hard limit of 4096 gives 256, one of 400 gives 200.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max / 2, 256);
        setrlimit(RLIMIT_NOFILE, &limit);
      });
  EXPECT_EQ(child.read_report(),
            "launched\nsoft limit at the hard one\nwill_terminate\nreturned 0\nplatform removed\n");
  EXPECT_EQ(child.wait_exit(), 0);
}

class SignalTest : public testing::TestWithParam<int> {};

TEST_P(SignalTest, SignalTakesTheQuitPath) {
  Child child([](int fd) { return reporting(fd, nullptr); });
  // Waits until the loop is up. A signal sent earlier could arrive before the application handles
  // it and end the process by default.
  ASSERT_EQ(child.read_report("launched\n"), "launched\n");
  ASSERT_EQ(kill(child.pid(), GetParam()), 0);
  EXPECT_EQ(child.read_report(), "launched\nwill_terminate\nreturned 0\nplatform removed\n");
  EXPECT_EQ(child.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Termination, SignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The bridge's way of using the clipboard: a background task waits for the main
// thread. Work in flight when the loop ends must not keep the program from ending.
TEST(ApplicationTest, BackgroundWorkWaitingForMainDoesNotBlockTheExit) {
  Child child([](int fd) {
    return ApplicationHooks{
        [fd] {
          auto& p = platform::current();
          p.dispatch->async_background(platform::QoS::UserInitiated, [fd] {
            auto& bg = platform::current();
            std::string text;
            (void)bg.dispatch->sync_main([&] {
              bg.pasteboard->set_string("from the bridge");
              text = bg.pasteboard->string().value_or("");
            });
            report(fd, "clipboard " + text);
            // Posted after the clipboard line is written, so that line comes before
            // "will_terminate" in the report.
            bg.dispatch->async_main([] { platform::current().ui->terminate(); });
          });
        },
        [fd] {
          // Blocks the main thread while another task waits for it, then leaves.
          platform::current().dispatch->async_background(platform::QoS::UserInitiated, [fd] {
            bool ran = platform::current().dispatch->sync_main([] {});
            report(fd, ran ? "late task ran" : "late task released");
          });
          // Gives the task time to post its work and block. The main thread is busy here, so the
          // work can't run, and sync_main has to return false later.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          report(fd, "will_terminate");
        }};
  });
  // The order also requires the late task to be released and to report before run_application
  // returns.
  EXPECT_EQ(child.read_report(),
            "clipboard from the bridge\nwill_terminate\nlate task released\nreturned 0\n"
            "platform removed\n");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ApplicationTest, SettingsLiveUnderXdgConfigHome) {
  Child child([](int fd) {
    return reporting(fd, [] {
      platform::current().settings->set_integer("KestrowinRole", 1);
      platform::current().ui->terminate();
    });
  });
  // Reads to the end of the pipe; the file is opened only after the child has exited, and before
  // `child` goes out of scope and deletes the folder.
  child.read_report();
  EXPECT_EQ(child.wait_exit(), 0);
  QFile file(QString::fromStdString(child.config() + "/Quorvane/Kestrowin.ini"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("KestrowinRole=1"));
}

}  // namespace
}  // namespace kw::linux_platform
