/*
 * Keeps one tray icon in step with a symbol, a title and the desktop's colours. The setters store
 * what is wanted and refresh_icon() decides what to draw: the symbol's image when there is one,
 * else the title as text. A palette change reaches recolour() through an application-wide event
 * filter, which renders the same content again in the new colours.
 */
#include "platform/linux/qt/qt_tray_icon.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <functional>

#include "platform/linux/qt/qt_status_symbols.h"

namespace kw::linux_platform {

namespace {

// Calls back when the application's palette changes.
class PaletteWatch : public QObject {
 public:
  explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() &&
        event->type() == QEvent::ApplicationPaletteChange)
      changed_();
    // Watches only: true would keep the event from the application itself.
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

TrayIcon::TrayIcon() : palette_watch_(std::make_unique<PaletteWatch>([this] { recolour(); })) {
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
  // Looked up before anything is stored, so an unknown symbol leaves the present icon in place.
  auto icon = symbol_icon(symbol, colours_);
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

void TrayIcon::recolour() {
  colours_ = panel_colours();
  // If the symbol cannot be rendered this time, the image in the old colours stays.
  if (!symbol_.empty()) image_ = symbol_icon(symbol_, colours_).value_or(image_);
  // The key holds no colours, so without this refresh_icon() would see no change and return.
  drawn_.clear();
  refresh_icon();
}

void TrayIcon::refresh_icon() {
  // The prefix keeps a title "mic.fill" apart from the symbol of that name, and makes even an
  // empty title ("title:") differ from an empty drawn_, so the constructor's first call does set
  // an icon.
  std::string drawn = symbol_.empty() ? "title:" + title_ : "symbol:" + symbol_;
  if (drawn == drawn_) return;
  drawn_ = std::move(drawn);
  tray_.setIcon(symbol_.empty() ? text_icon(QString::fromStdString(title_), colours_) : image_);
}

}  // namespace kw::linux_platform
