// The user interface of a tray program: status items in the system tray, alerts,
// and the quit path. The tray icons belong to this object, so they go away with
// the event loop's services even when a status item is held longer.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/linux/qt/dbus_notifications.h"
#include "platform/user_interface.h"

namespace kw::linux_platform {

class TrayIcon;

class TrayUserInterface : public platform::UserInterface {
 public:
  explicit TrayUserInterface(std::function<void()> terminate);
  ~TrayUserInterface() override;

  std::unique_ptr<platform::StatusItem> new_status_item() override;
  // Kept only: a Linux desktop has no application menu bar to put it in.
  void set_main_menu(std::shared_ptr<platform::Menu> menu) override { main_menu_ = std::move(menu); }
  // Without a window there is nothing to bring forward; each alert raises and
  // activates itself.
  void activate_ignoring_other_apps() override {}
  platform::AlertResult run_alert(const platform::Alert& alert) override;
  void terminate() override { terminate_(); }
  bool offers_menu() const override { return true; }
  void notify(const std::string& text) override { notifications_.notify(text); }

 private:
  DbusNotifications notifications_;
  std::function<void()> terminate_;
  std::vector<std::shared_ptr<TrayIcon>> icons_;
  std::shared_ptr<platform::Menu> main_menu_;
};

}  // namespace kw::linux_platform
