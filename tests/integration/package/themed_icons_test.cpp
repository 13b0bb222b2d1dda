// The tray's status icons as the package installs them: each symbol the program
// asks for is found in the hicolor theme by name (so a panel can paint it in its
// own colour), and without the theme the drawn icon stays.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/linux/qt/qt_status_symbols.h"
#include "platform/linux/xdg/xdg_autostart.h"

namespace kw::linux_platform {
namespace {

namespace fs = std::filesystem;

// Every symbol the program shows, with the installed icon it is named to.
constexpr struct {
  const char* symbol;
  const char* themed;
} kSymbols[] = {
    {"mic.fill", "com.quorvane.kestrowin-mic-fill-symbolic"},
    {"mic.slash.fill", "com.quorvane.kestrowin-mic-slash-fill-symbolic"},
    {"mic.badge.plus", "com.quorvane.kestrowin-mic-badge-plus-symbolic"},
    {"waveform.circle.fill", "com.quorvane.kestrowin-waveform-circle-fill-symbolic"},
    {"exclamationmark.triangle.fill", "com.quorvane.kestrowin-exclamationmark-triangle-fill-symbolic"},
    {"exclamationmark.shield.fill", "com.quorvane.kestrowin-exclamationmark-shield-fill-symbolic"},
    {"dot.radiowaves.left.and.right", "com.quorvane.kestrowin-dot-radiowaves-left-and-right-symbolic"},
};

const SymbolColours kColours{QColor(0x10, 0x20, 0xc0), QColor(0xf4, 0xf4, 0xf4)};
const QColor kShippedGrey(0x80, 0x80, 0x80);

bool shows(const QIcon& icon, const QColor& colour) {
  QImage image = icon.pixmap(48, 48).toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == colour) return true;
  return false;
}

// A hicolor theme holding the shipped icons: Qt reads a theme only through its
// index, which the system's hicolor package provides once installed.
class ThemedIconsTest : public testing::Test {
 protected:
  ThemedIconsTest() {
    char name[] = "/tmp/kw-icons-XXXXXX";
    root_ = mkdtemp(name);
    fs::create_directories(root_ / "theme/hicolor");
    fs::create_directory_symlink(fs::path(KW_SHIPPED_ICONS) / "hicolor/symbolic",
                                 root_ / "theme/hicolor/symbolic");
    std::ofstream(root_ / "theme/hicolor/index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
           "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nContext=Applications\n"
           "Type=Scalable\n";
    fs::create_directories(root_ / "empty");
    QIcon::setThemeName("hicolor");
  }
  ~ThemedIconsTest() override { fs::remove_all(root_); }

  void use_icons_from(const fs::path& dir) {
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.string())});
  }

  fs::path root_;
};

TEST_F(ThemedIconsTest, EverySymbolIsTheInstalledIconByItsThemeName) {
  use_icons_from(root_ / "theme");
  for (const auto& row : kSymbols) {
    SCOPED_TRACE(row.symbol);
    EXPECT_EQ(themed_symbol_name(row.symbol), row.themed);
    auto icon = symbol_icon(row.symbol, kColours);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->name(), row.themed) << "the tray host gets no name to recolour";
    EXPECT_TRUE(shows(*icon, kShippedGrey)) << "the shipped file does not render";
  }
  EXPECT_FALSE(symbol_icon("no.such.symbol", kColours));
}

TEST_F(ThemedIconsTest, WithoutTheInstalledIconsTheDrawnOnesStay) {
  use_icons_from(root_ / "empty");
  for (const auto& row : kSymbols) {
    SCOPED_TRACE(row.symbol);
    auto icon = symbol_icon(row.symbol, kColours);
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->name().isEmpty());
    EXPECT_TRUE(shows(*icon, kColours.ink)) << "not drawn in the panel's ink";
  }
}

// The installed entry and the login item are one application to the session.
TEST(DesktopEntryTest, HasTheAutostartEntrysName) {
  fs::path autostart = XdgAutostart("/home/u/.config").path();
  EXPECT_TRUE(fs::exists(fs::path(KW_PACKAGING_DIR) / autostart.filename()))
      << autostart.filename() << " is not shipped as the desktop entry";
}

}  // namespace
}  // namespace kw::linux_platform

int main(int argc, char** argv) {
  // Icons render only with an application, which needs no desktop here.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
