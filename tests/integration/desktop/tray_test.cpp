/*
 * Checks the icons drawn for the tray and the status item that the tray interface hands out. The
 * icon tests render to pixels and judge them by the number of opaque ones or the colour at one
 * spot, so they need no reference pictures. The colours come from the application's palette
 * through panel_colours() and are passed to the drawing functions.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QPixmap>

#include "platform/linux/qt/qt_status_symbols.h"
#include "platform/linux/qt/qt_tray_ui.h"

namespace kw::linux_platform {
namespace {

// Counts pixels with alpha above 128, so faint smoothed edges are left out. The loops follow the
// image's own size, which may differ from the size asked for.
int inked_pixels(const QIcon& icon, int size) {
  QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
  int inked = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 128;
  return inked;
}

TEST(StatusSymbolsTest, EverySymbolTheProgramUsesIsShipped) {
  constexpr const char* kUsed[] = {
      "mic.fill",           "mic.slash.fill",
      "waveform.circle.fill", "exclamationmark.triangle.fill",
      "exclamationmark.shield.fill", "dot.radiowaves.left.and.right",
      "mic.badge.plus"};
  for (const char* name : kUsed) {
    auto icon = symbol_icon(name, panel_colours());
    ASSERT_TRUE(icon) << name;
    // More than 60 of the 484 pixels.
    EXPECT_GT(inked_pixels(*icon, 22), 22 * 22 / 8) << name;
  }
  // Names must match exactly: neither a prefix nor a trailing space finds a symbol.
  for (const char* unknown : {"", "mic", "mic.fill ", "gearshape"})
    EXPECT_EQ(symbol_icon(unknown, panel_colours()), std::nullopt) << unknown;
}

TEST(StatusSymbolsTest, TitleIsDrawnIntoTheIcon) {
  // More than 204 of 4096 pixels for a short title; a long one need only leave some ink.
  EXPECT_GT(inked_pixels(text_icon("KW?", panel_colours()), 64), 64 * 64 / 20);
  EXPECT_GT(inked_pixels(text_icon("KW and a long title", panel_colours()), 64), 0);
  EXPECT_EQ(inked_pixels(text_icon("", panel_colours()), 64), 0);
}

// The icons are drawn in the panel's text colour: light text on a dark theme, dark
// text on a light one.
TEST(StatusSymbolsTest, InkFollowsTheThemesTextColour) {
  // The palette is shared by the whole process, so it is put back at the end.
  const QPalette before = QGuiApplication::palette();
  for (QColor text : {QColor(Qt::white), QColor(Qt::black)}) {
    QPalette palette = before;
    palette.setColor(QPalette::WindowText, text);
    QGuiApplication::setPalette(palette);
    SymbolColours colours = panel_colours();
    EXPECT_EQ(colours.ink, text);
    // The halo must contrast: white text has lightness 255, so its halo must be at 127 or below,
    // and black text the reverse.
    EXPECT_NE(colours.halo.lightness() > 127, text.lightness() > 127);
    // The middle of the microphone's capsule is ink.
    QImage image = symbol_icon("mic.fill", colours)->pixmap(64, 64).toImage();
    EXPECT_EQ(QColor(image.pixel(32, 20)).rgb(), text.rgb()) << text.name().toStdString();
  }
  QGuiApplication::setPalette(before);
}

// The core keeps its status item longer than the user interface lives: the item
// then does nothing rather than reach freed tray objects.
TEST(TrayUserInterfaceTest, StatusItemOutlivesTheInterface) {
  // The menu and its entry are made outside the block so that they, too, outlive the interface.
  auto menu = std::make_shared<platform::Menu>("");
  auto quit = menu->add_item("Quit Kestrowin", "terminate:", nullptr, "q");
  std::unique_ptr<platform::StatusItem> item;
  {
    TrayUserInterface ui([] {});
    item = ui.new_status_item();
    EXPECT_TRUE(item->set_symbol_image("mic.fill", "Kestrowin"));
    EXPECT_FALSE(item->set_symbol_image("no.such.symbol", "Kestrowin"));
    item->clear_image();
    item->set_title("KW?");
    item->set_tooltip("Kestrowin - Searching for Host");
    item->set_menu(menu);
  }
  // The same symbol succeeded above, so the refusal comes from the interface being gone.
  EXPECT_FALSE(item->set_symbol_image("mic.fill", "Kestrowin"));
  item->set_title("KW");
  item->set_menu(menu);
  quit->set_title("Quit");
}

}  // namespace
}  // namespace kw::linux_platform
