// The world the tray tests run the real program in (scripts/testenv/tray: an X
// desktop with trayer, a session bus with a StatusNotifierWatcher and one without,
// PulseAudio daemons "Sender", "Host" and "NoDriver"), and the program itself: one
// fresh `kestrowin` process per case with its own HOME, XDG folders and settings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"

namespace kw::testenv {

// Where the fixture's services live (KW_TRAY_ENV_DIR overrides).
std::string tray_env_dir();
// DISPLAY of the fixture's desktop; empty when none runs.
std::string tray_display();
// The PID scripts/testenv/x11 recorded for one of its programs, 0 if none.
pid_t desktop_pid(const std::string& program);
// Runs xdotool on the fixture's desktop; whether it succeeded.
bool xdotool(const std::string& args);

// How the tray icon reaches the desktop.
enum class TrayPath {
  StatusNotifier,  // the bus with a watcher: StatusNotifierItem + dbusmenu
  XEmbed,          // the bus without one: an icon window embedded into trayer
};
std::string session_bus_address(TrayPath path);

using test::eventually;

struct Launch {
  TrayPath tray = TrayPath::StatusNotifier;
  std::string daemon = "Sender";          // the PulseAudio daemon it plays the machine of
  std::vector<std::string> settings = {};  // "Key=Value" lines of the [General] group
};

// The real executable (KW_KESTROWIN overrides the one built here) in a private
// home, stopped by its PID when the object goes.
class Kestrowin {
 public:
  explicit Kestrowin(const Launch& launch);
  ~Kestrowin();
  Kestrowin(const Kestrowin&) = delete;
  Kestrowin& operator=(const Kestrowin&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process still runs.
  bool running();
  // The exit status once it ended within the time-out (128 + signal when killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then up to 5 s for the exit; SIGKILL after that. The exit status.
  int stop();

  // The settings file as the program left it.
  std::string settings_text() const;
  // The value of a key in the settings file's [General] group, if present.
  std::optional<std::string> setting(const std::string& key) const;
  // What the program wrote to stdout and stderr.
  std::string log() const;
  // Its home folder (HOME).
  std::string home() const { return home_ + "/home"; }

 private:
  std::string home_;  // private folder with home/, config/, runtime/, log
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A process known by its name, as the /proc backend and the window list see one (a
// remote-desktop viewer, a prompt); it runs until it is stopped.
class NamedProcess {
 public:
  // A copy of `program` whose executable is named `name` ("krdc"), run with `args`;
  // by default a sleep that outlasts any case.
  static NamedProcess executable(const std::string& name, const std::string& program = "/bin/sleep",
                                 const std::vector<std::string>& args = {"60"});
  // A program started from a desktop file, as a desktop launcher marks it
  // (GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID).
  static NamedProcess launched_from(const std::string& desktop_file);

  NamedProcess(NamedProcess&& other) noexcept;
  NamedProcess& operator=(NamedProcess&&) = delete;
  ~NamedProcess();
  pid_t pid() const { return pid_; }
  void quit();  // SIGTERM and reap

 private:
  NamedProcess(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_ = -1;
  std::string dir_;  // the copy's folder, removed when it goes
};

}  // namespace kw::testenv
