// The desktop session around the program: home, machine name, own executable, and
// the file manager. The running-application scan is not there yet: the list is
// empty and launch or quit notifications never come.
#pragma once

#include <string_view>

#include "platform/workspace.h"

namespace kw::linux_platform {

// PRETTY_HOSTNAME from the text of /etc/machine-info (an environment file with
// shell quoting); none when it is missing, empty or malformed.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

class QtWorkspace : public platform::Workspace {
 public:
  std::vector<platform::RunningApplication> running_applications() override { return {}; }
  void on_application_launched_or_terminated(std::function<void()> handler) override {
    handlers_.push_back(std::move(handler));
  }
  bool open_folder(const std::string& path) override;
  std::string home_directory() override;
  std::optional<std::string> localized_computer_name() override;
  std::string executable_path() override;

 private:
  std::vector<std::function<void()>> handlers_;
};

}  // namespace kw::linux_platform
