// One icon in the system tray with its menu. Both are made once and kept for good:
// tray hosts lose the menu when it is replaced or when the icon is hidden and
// shown again.
#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "platform/linux/qt/qt_menu_renderer.h"
#include "platform/linux/qt/qt_status_symbols.h"

namespace kw::linux_platform {

class TrayIcon {
 public:
  TrayIcon();

  void set_tooltip(const std::string& text);
  bool set_symbol_image(const std::string& symbol);
  void clear_image();
  void set_title(const std::string& text);
  void set_menu(std::shared_ptr<platform::Menu> menu) { renderer_.show(std::move(menu)); }
  void retire() { tray_.hide(); }  // for good: its status item is gone

 private:
  void refresh_icon();
  // The desktop's colours changed (a light or dark theme): draw the icon anew.
  void recolour();

  QMenu menu_;
  MenuRenderer renderer_{menu_};
  QSystemTrayIcon tray_;
  SymbolColours colours_ = panel_colours();
  std::unique_ptr<QObject> palette_watch_;
  std::string symbol_;  // empty: no image, the title is drawn instead
  QIcon image_;
  std::string title_;
  std::string drawn_;  // what the icon shows, so the state sent every second is sent once
};

}  // namespace kw::linux_platform
