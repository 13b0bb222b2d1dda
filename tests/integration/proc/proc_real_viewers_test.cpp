// Real remote-desktop viewers from Debian's packages (scripts/setup installs
// them) on a private Xvfb desktop, watched through the real /proc: running while
// they run, and not running soon after they quit, even while a helper process of
// theirs lives on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "platform/linux/proc/proc_watcher.h"
#include "private_x_server.h"

namespace kw::linux_platform {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The workspace looks every 0.25 s, so a quit seen within 1.75 s stops the
// stream within 2 s.
constexpr auto kQuitSeen = 1750ms;
// A Qt or GTK program's first start on a loaded machine.
constexpr auto kStartTimeout = 20s;

struct Viewer {
  const char* what;
  std::vector<std::string> argv;
  const char* desktop_file;     // launched from it as GLib does; nullptr: directly
  const char* identifier;       // what the watcher must call it
  const char* helper_argument;  // its helper's mode; nullptr: it starts none
};

// The fields of /proc/PID/stat after the command name: state first, ppid second.
std::optional<std::string> stat_fields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  return stat.substr(close + 2);
}

char state_of(pid_t pid) {
  auto fields = stat_fields(pid);
  return fields && !fields->empty() ? fields->front() : 'X';
}

bool alive(pid_t pid) {
  char state = state_of(pid);
  return state != 'X' && state != 'Z';
}

// A child of parent whose command line holds argument.
std::optional<pid_t> child_with_argument(pid_t parent, const std::string& argument) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    auto fields = stat_fields(pid);
    if (pid <= 0 || !fields) continue;
    std::istringstream in(*fields);
    std::string state;
    pid_t ppid = 0;
    if (!(in >> state >> ppid) || ppid != parent) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find('\0' + argument + '\0') != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool listed(const ProcWatcher& watcher, pid_t pid, std::optional<std::string> identifier) {
  return std::ranges::any_of(watcher.applications(), [&](const ProcApplication& app) {
    return app.pid == pid && app.identifier == identifier;
  });
}

bool any_listed_as(const ProcWatcher& watcher, const std::string& identifier) {
  return std::ranges::any_of(watcher.applications(), [&](const ProcApplication& app) {
    return app.identifier == identifier;
  });
}

// A process this test started or stopped: killed by its pid if the test ends
// before it does.
class Owned {
 public:
  explicit Owned(pid_t pid, bool child) : pid_(pid), child_(child) {}
  ~Owned() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    if (child_) waitpid(pid_, nullptr, 0);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  pid_t pid() const { return pid_; }
  // The child quits on SIGTERM; returns once it is reaped, as a launcher reaps it.
  void quit() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_;
  bool child_;
};

// Starts the viewer on the desktop with a home and configuration of the test's
// own and no session bus (an autolaunched one would outlive the test).
pid_t launch(const Viewer& viewer, const std::string& display, const std::string& dir) {
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home);
  const std::string log =
      dir + "/" + std::filesystem::path(viewer.argv[0]).filename().string() + ".log";
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The test is one thread, so the child may still allocate before its exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-session-bus").c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
  if (viewer.desktop_file) {
    setenv("GIO_LAUNCHED_DESKTOP_FILE", viewer.desktop_file, 1);
    setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(getpid()).c_str(), 1);
  }
  int null = open("/dev/null", O_RDONLY);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(null, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> argv;
  for (const auto& arg : viewer.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

TEST(ProcRealViewers, RunningWhileTheyRunAndNotSoonAfterTheyQuit) {
  const Viewer kViewers[] = {
      {"Remmina", {"remmina"}, nullptr, "org.remmina.Remmina", nullptr},
      {"Remmina from its desktop file",
       {"remmina"},
       "/usr/share/applications/org.remmina.Remmina.desktop",
       "org.remmina.Remmina",
       nullptr},
      {"TigerVNC", {"xtigervncviewer"}, nullptr, "xtigervncviewer", nullptr},
      {"TigerVNC as vncviewer", {"vncviewer"}, nullptr, "xtigervncviewer", nullptr},
      {"X2Go Client", {"x2goclient"}, nullptr, "x2goclient", "--unixhelper"},
      {"X2Go Client from its desktop file",
       {"x2goclient"},
       "/usr/share/applications/x2goclient.desktop",
       "x2goclient",
       "--unixhelper"},
  };
  test::PrivateXServer desktop(KW_X11_SCRIPT, KW_PROC_VIEWERS_DIR, "desktop");
  ASSERT_TRUE(desktop.start());
  std::string display;
  std::ifstream(desktop.dir() + "/display") >> display;
  ASSERT_FALSE(display.empty());

  for (const auto& viewer : kViewers) {
    SCOPED_TRACE(viewer.what);
    ProcWatcher watcher("/proc", getuid());
    Owned client(launch(viewer, display, desktop.dir()), true);
    ASSERT_GT(client.pid(), 0);
    EXPECT_TRUE(eventually(
        [&] {
          watcher.refresh();
          return listed(watcher, client.pid(), viewer.identifier);
        },
        kStartTimeout))
        << "not seen running; its log is in " << desktop.dir();

    // The helper is kept from ending while the client quits, as it lives on for
    // seconds in the field (it looks for the client every 2 s).
    std::optional<Owned> helper;
    if (viewer.helper_argument) {
      std::optional<pid_t> pid;
      ASSERT_TRUE(eventually([&] {
        pid = child_with_argument(client.pid(), viewer.helper_argument);
        return pid.has_value();
      }));
      helper.emplace(*pid, false);
      EXPECT_TRUE(eventually([&] {
        watcher.refresh();
        return listed(watcher, *pid, std::nullopt);
      })) << "the helper is an application, and no viewer";
      ASSERT_EQ(kill(*pid, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return state_of(*pid) == 'T'; }));
    }

    client.quit();
    const auto quit = std::chrono::steady_clock::now();
    bool gone = eventually(
        [&] {
          watcher.refresh();
          return !any_listed_as(watcher, viewer.identifier);
        },
        5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - quit);
    std::printf("%s: not running %lld ms after it quit\n", viewer.what,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(gone);
    EXPECT_LE(took, kQuitSeen);
    if (helper) {
      EXPECT_TRUE(alive(helper->pid())) << "the helper was still there";
    }
  }
}

}  // namespace
}  // namespace kw::linux_platform
