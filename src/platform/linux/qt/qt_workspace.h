// The desktop session around the program: the user's running applications from
// /proc, home, machine name, own executable, and the file manager.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/linux/proc/proc_watcher.h"
#include "platform/workspace.h"

class QTimer;

namespace kw::linux_platform {

// PRETTY_HOSTNAME from the text of /etc/machine-info (an environment file with
// shell quoting); none when it is missing, empty or malformed.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// /proc is looked at this often once someone listens, so a launch or quit is
// told within half a second.
inline constexpr std::chrono::milliseconds kApplicationsRefreshInterval{250};
// ... as long as someone asked for the list within this time. Only the Sender's
// automatic trigger looks at it (every second); for everyone else the walks were
// most of an idle program's work.
inline constexpr std::chrono::seconds kApplicationsWatchRest{3};

class QtWorkspace : public platform::Workspace {
 public:
  QtWorkspace();
  ~QtWorkspace() override;

  // Called on the main thread. Once a handler is registered, the list changes
  // only on the timer, together with the notification; before, and while the
  // watch rests, it is read afresh on each call (which wakes the watch).
  std::vector<platform::RunningApplication> running_applications() override;
  // Called on the main thread; handlers run there too. The first registration
  // starts the timer: with nobody to tell, there is nothing to watch. It stops
  // when the list has not been asked for within kApplicationsWatchRest.
  void on_application_launched_or_terminated(std::function<void()> handler) override;
  bool open_folder(const std::string& path) override;
  std::string desktop_directory() override;
  std::string pictures_directory() override;
  std::optional<std::string> localized_computer_name() override;
  std::string executable_path() override;

 private:
  // Runs on the main thread, from the timer.
  void refresh_applications();

  // All four are touched on the main thread only.
  ProcWatcher applications_;
  std::vector<std::function<void()>> handlers_;
  std::unique_ptr<QTimer> refresh_timer_;  // none until the first registration
  std::chrono::steady_clock::time_point last_asked_;  // for the list, or registered
};

}  // namespace kw::linux_platform
