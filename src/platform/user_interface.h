// The whole user interface: one status item with its menu, the application's main
// menu, modal alerts, and the application's own quit path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu_model.h"

namespace kw::platform {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void set_tooltip(const std::string& text) = 0;
  // Shows the named system symbol, drawn as a template at 14.5 pt semibold; false
  // (and nothing changed) when no image of that name exists.
  virtual bool set_symbol_image(const std::string& symbol, const std::string& description) = 0;
  virtual void clear_image() = 0;
  virtual void set_title(const std::string& text) = 0;
  virtual void set_menu(std::shared_ptr<Menu> menu) = 0;
};

struct AlertTextField {
  std::string text;
  std::string placeholder;
  int width = 0;
  int height = 0;
};

struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // the first is the default
  std::optional<AlertTextField> text_field;
};

constexpr int kAlertFirstButton = 1000;

struct AlertResult {
  int button = kAlertFirstButton;  // 1000 for the first button, 1001 for the second...
  std::string field_text;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  virtual std::unique_ptr<StatusItem> new_status_item() = 0;
  virtual void set_main_menu(std::shared_ptr<Menu> menu) = 0;
  virtual void activate_ignoring_other_apps() = 0;
  virtual AlertResult run_alert(const Alert& alert) = 0;  // modal, main thread
  virtual void terminate() = 0;  // runs termination, then ends the event loop
  // Whether someone can open the menu and choose a row (a tray), or only reads
  // what is reported (a terminal): advice to click is for the first alone.
  virtual bool offers_menu() const = 0;
  // A short result for the user to see even with the menu closed: a desktop
  // notification where the desktop shows them, else nothing.
  virtual void notify(const std::string& text) = 0;
};

}  // namespace kw::platform
