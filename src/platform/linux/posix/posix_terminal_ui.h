// The user interface of a Host without a desktop: the tray's status read out on
// standard output, one line whenever the headline or the prompt alert row says
// something new. Nobody can answer an alert: it is printed and answered with its
// last button (the cancelling one where there are several).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/user_interface.h"

namespace kw::linux_platform {

class TerminalUserInterface : public platform::UserInterface {
 public:
  TerminalUserInterface(std::function<void()> terminate, std::FILE* out = stdout)
      : terminate_(std::move(terminate)), out_(out) {}

  std::unique_ptr<platform::StatusItem> new_status_item() override;
  void set_main_menu(std::shared_ptr<platform::Menu>) override {}
  void activate_ignoring_other_apps() override {}
  platform::AlertResult run_alert(const platform::Alert& alert) override;
  void terminate() override { terminate_(); }
  bool offers_menu() const override { return false; }
  // The headline printed on the terminal carries every result already.
  void notify(const std::string&) override {}

 private:
  std::function<void()> terminate_;
  std::FILE* out_;
};

}  // namespace kw::linux_platform
