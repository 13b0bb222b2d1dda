#include "platform/linux/qt/qt_tray_ui.h"

#include <QSystemTrayIcon>

#include <cstdio>

#include "platform/linux/qt/qt_alert_dialog.h"
#include "platform/linux/qt/qt_tray_icon.h"

namespace kw::linux_platform {

namespace {

// The status item the core holds: it reaches its tray icon while the user
// interface lives and does nothing after.
class TrayStatusItem : public platform::StatusItem {
 public:
  explicit TrayStatusItem(std::weak_ptr<TrayIcon> icon) : icon_(std::move(icon)) {}
  ~TrayStatusItem() override {
    if (auto icon = icon_.lock()) icon->retire();
  }

  void set_tooltip(const std::string& text) override {
    if (auto icon = icon_.lock()) icon->set_tooltip(text);
  }
  bool set_symbol_image(const std::string& symbol, const std::string&) override {
    auto icon = icon_.lock();
    return icon && icon->set_symbol_image(symbol);
  }
  void clear_image() override {
    if (auto icon = icon_.lock()) icon->clear_image();
  }
  void set_title(const std::string& text) override {
    if (auto icon = icon_.lock()) icon->set_title(text);
  }
  void set_menu(std::shared_ptr<platform::Menu> menu) override {
    if (auto icon = icon_.lock()) icon->set_menu(std::move(menu));
  }

 private:
  std::weak_ptr<TrayIcon> icon_;
};

}  // namespace

TrayUserInterface::TrayUserInterface(std::function<void()> terminate)
    : terminate_(std::move(terminate)) {}

TrayUserInterface::~TrayUserInterface() = default;

std::unique_ptr<platform::StatusItem> TrayUserInterface::new_status_item() {
  // Qt shows the icon by itself once a tray host starts; until then nothing on
  // the screen would tell the user why there is no icon.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    std::fprintf(stderr,
                 "kestrowin: no system tray on this desktop yet; the icon shows once one runs\n");
  auto icon = std::make_shared<TrayIcon>();
  icons_.push_back(icon);
  return std::make_unique<TrayStatusItem>(icon);
}

platform::AlertResult TrayUserInterface::run_alert(const platform::Alert& alert) {
  return run_alert_dialog(alert);
}

}  // namespace kw::linux_platform
