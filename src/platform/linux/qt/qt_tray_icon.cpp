#include "platform/linux/qt/qt_tray_icon.h"

#include <QCursor>

#include "platform/linux/qt/qt_status_symbols.h"

namespace kw::linux_platform {

TrayIcon::TrayIcon() {
  refresh_icon();
  tray_.setContextMenu(&menu_);
  // A click opens the menu as it does on a status bar; the context click is the
  // tray's own.
  QObject::connect(&tray_, &QSystemTrayIcon::activated, &menu_,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
                   });
  tray_.show();
}

void TrayIcon::set_tooltip(const std::string& text) {
  QString tooltip = QString::fromStdString(text);
  if (tray_.toolTip() != tooltip) tray_.setToolTip(tooltip);
}

bool TrayIcon::set_symbol_image(const std::string& symbol) {
  if (symbol == symbol_) return true;
  auto icon = symbol_icon(symbol);
  if (!icon) return false;
  symbol_ = symbol;
  image_ = *icon;
  refresh_icon();
  return true;
}

void TrayIcon::clear_image() {
  symbol_.clear();
  image_ = {};
  refresh_icon();
}

void TrayIcon::set_title(const std::string& text) {
  title_ = text;
  refresh_icon();
}

void TrayIcon::refresh_icon() {
  std::string drawn = symbol_.empty() ? "title:" + title_ : "symbol:" + symbol_;
  if (drawn == drawn_) return;
  drawn_ = std::move(drawn);
  tray_.setIcon(symbol_.empty() ? text_icon(QString::fromStdString(title_)) : image_);
}

}  // namespace kw::linux_platform
