// The desktop session around the program: running applications and their launch
// and quit notifications, the file browser, and facts about the user and machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw::platform {

struct RunningApplication {
  bool terminated = false;
  std::optional<std::string> bundle_identifier;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> running_applications() = 0;
  // Called on the main thread after any application launches or quits while the
  // list is in use; the registration lasts for the life of the process. Once
  // running_applications() has not been called for a few seconds the watch may
  // rest (nobody looks at the list), and the next call reads it afresh.
  virtual void on_application_launched_or_terminated(std::function<void()> handler) = 0;
  virtual bool open_folder(const std::string& path) = 0;
  // The user's desktop and pictures folders (XDG user directories on Linux).
  virtual std::string desktop_directory() = 0;
  virtual std::string pictures_directory() = 0;
  virtual std::optional<std::string> localized_computer_name() = 0;
  virtual std::string executable_path() = 0;
};

}  // namespace kw::platform
