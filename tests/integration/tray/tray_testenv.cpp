#include "tray_testenv.h"
#include "recorded_pids.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace kw::testenv {

namespace fs = std::filesystem;

namespace {

std::string first_line(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string read_all(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string make_temp_dir() {
  // Short: the program's runtime folder holds unix sockets.
  char pattern[] = "/tmp/kw-tray-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Settings the test run chose reach the program too.
constexpr const char* kPassedThrough[] = {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS"};

// The run's sanitizer options with ours after them.
std::string sanitizer_options(const char* variable, const std::string& ours) {
  const char* chosen = std::getenv(variable);
  return std::string(variable) + "=" + (chosen && *chosen ? std::string(chosen) + ":" : "") + ours;
}

std::optional<int> reap(pid_t pid, bool block) {
  int status = 0;
  pid_t got = waitpid(pid, &status, block ? 0 : WNOHANG);
  if (got != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a child by its PID: SIGTERM, a grace period, then SIGKILL.
int terminate_child(pid_t pid) {
  kill(pid, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (auto status = reap(pid, false)) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  return reap(pid, true).value_or(-1);
}

}  // namespace

std::string tray_env_dir() {
  if (const char* dir = std::getenv("KW_TRAY_ENV_DIR")) return dir;
  return KW_TRAY_ENV_DIR;
}

std::string tray_display() { return first_line(tray_env_dir() + "/x11/display"); }

pid_t desktop_pid(const std::string& program) {
  return test::recorded_pid(tray_env_dir() + "/x11/pids", program);
}

bool xdotool(const std::string& args) {
  std::string command = "DISPLAY='" + tray_display() + "' xdotool " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string session_bus_address(TrayPath path) {
  const char* bus = path == TrayPath::StatusNotifier ? "/sni-bus" : "/xembed-bus";
  return first_line(tray_env_dir() + bus + "/address");
}

Kestrowin::Kestrowin(const Launch& launch) : home_(make_temp_dir()) {
  for (const char* folder : {"home", "config/Quorvane", "cache", "runtime"})
    fs::create_directories(home_ + "/" + folder);
  chmod((home_ + "/runtime").c_str(), 0700);
  {
    std::ofstream ini(home_ + "/config/Quorvane/Kestrowin.ini");
    ini << "[General]\n";
    for (const auto& line : launch.settings) ini << line << "\n";
  }

  std::string env_dir = tray_env_dir();
  std::vector<std::string> env = {
      "DISPLAY=" + tray_display(),
      "QT_QPA_PLATFORM=xcb",
      "DBUS_SESSION_BUS_ADDRESS=" + session_bus_address(launch.tray),
      // Not the machine's system bus: its Avahi and logind are no part of a test.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env_dir + "/no-system-bus",
      "PULSE_SERVER=unix:" + env_dir + "/pulse/" + launch.daemon + "/native",
      "HOME=" + home_ + "/home",
      "XDG_CONFIG_HOME=" + home_ + "/config",
      "XDG_CACHE_HOME=" + home_ + "/cache",
      "XDG_DATA_HOME=" + home_ + "/home/.local/share",
      "XDG_RUNTIME_DIR=" + home_ + "/runtime",
      // A leak inside Qt is known and left out (lsan.supp says which and why).
      sanitizer_options("LSAN_OPTIONS",
                        "suppressions=" KW_TRAY_LSAN_SUPPRESSIONS ":fast_unwind_on_malloc=0"),
      // On a session bus Qt runs its D-Bus connection thread, whose hand-over
      // through Qt's and libdbus' own (uninstrumented) locking ThreadSanitizer
      // cannot see; it would report every allocation passed between the threads.
      // The program's own code stays checked.
      sanitizer_options("TSAN_OPTIONS", "ignore_noninstrumented_modules=1"),
  };
  for (const char* name : kPassedThrough)
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Everything is made before the fork: the child of a threaded process may only
  // make async-signal-safe calls.
  const char* chosen = std::getenv("KW_KESTROWIN");
  std::string exe = chosen ? chosen : KW_KESTROWIN_EXE;
  std::string log = home_ + "/log";
  std::string cwd = home_ + "/home";
  pid_ = fork();
  if (pid_ == 0) {
    // A test run that is killed (a time-out) takes the program with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    char* argv[] = {exe.data(), nullptr};
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
}

Kestrowin::~Kestrowin() {
  if (pid_ > 0 && !status_) stop();
  fs::remove_all(home_);
}

bool Kestrowin::running() {
  if (!status_) status_ = reap(pid_, false);
  return !status_;
}

std::optional<int> Kestrowin::wait_exit(std::chrono::milliseconds timeout) {
  eventually([&] { return !running(); }, timeout);
  return status_;
}

int Kestrowin::stop() {
  if (!status_) status_ = terminate_child(pid_);
  return *status_;
}

std::string Kestrowin::settings_text() const {
  return read_all(home_ + "/config/Quorvane/Kestrowin.ini");
}

std::optional<std::string> Kestrowin::setting(const std::string& key) const {
  std::istringstream lines(settings_text());
  std::string line, group;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.front() == '[') {
      group = line;
    } else if (group == "[General]" && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::string Kestrowin::log() const { return read_all(home_ + "/log"); }

NamedProcess NamedProcess::executable(const std::string& name, const std::string& program,
                                       const std::vector<std::string>& args) {
  std::string dir = make_temp_dir();
  std::string exe = dir + "/" + name;
  fs::copy_file(program, exe);
  fs::permissions(exe, fs::perms::owner_all);
  // Built before the fork: the child only execs.
  std::vector<char*> argv = {exe.data()};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return NamedProcess(pid, dir);
}

NamedProcess NamedProcess::launched_from(const std::string& desktop_file) {
  // The launcher names the PID it started, so that children that inherit the
  // variables do not count as launched themselves. The child writes its own PID
  // into room made before the fork (no allocation after it).
  std::string file = "GIO_LAUNCHED_DESKTOP_FILE=" + desktop_file;
  std::string pid_entry = "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::string(20, '\0');
  size_t digits_at = pid_entry.find('=') + 1;
  char* envp[] = {file.data(), pid_entry.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    char reversed[20];
    int n = 0;
    for (pid_t own = getpid(); own > 0; own /= 10) reversed[n++] = char('0' + own % 10);
    for (int i = 0; i < n; ++i) pid_entry[digits_at + size_t(i)] = reversed[n - 1 - i];
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    execve("/bin/sleep", argv, envp);
    _exit(127);
  }
  return NamedProcess(pid, "");
}

NamedProcess::NamedProcess(NamedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

NamedProcess::~NamedProcess() {
  quit();
  if (!dir_.empty()) fs::remove_all(dir_);
}

void NamedProcess::quit() {
  if (pid_ > 0) terminate_child(std::exchange(pid_, -1));
}

}  // namespace kw::testenv
