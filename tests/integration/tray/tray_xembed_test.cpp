// The XEmbed path, taken when no StatusNotifierWatcher is on the session bus: the
// icon is embedded into the tray host (trayer), and a click on it opens the whole
// menu. With KW_TRAY_SCREENSHOT_DIR set, a picture of the open menu is kept there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "tray_testenv.h"
#include "xembed_tray.h"

namespace kw::testenv {
namespace {

struct XEmbedCase {
  std::string name;  // also names the screenshot
  Launch launch;
};

class XEmbedTest : public testing::TestWithParam<XEmbedCase> {
 protected:
  void TearDown() override {
    xdotool("key Escape");  // a menu left open would cover the next case's
    if (app_) {
      EXPECT_EQ(app_->stop(), 0) << "exit status of the program";
    }
    if (app_ && HasFailure()) std::cerr << "--- program output\n" << app_->log() << "---\n";
  }
  std::unique_ptr<Kestrowin> app_;
};

TEST_P(XEmbedTest, IconSitsInTheTrayAndAClickOpensTheWholeMenu) {
  std::string display = tray_display();
  pid_t trayer = desktop_pid("trayer");
  ASSERT_FALSE(display.empty());
  ASSERT_GT(trayer, 0);
  app_ = std::make_unique<Kestrowin>(GetParam().launch);

  auto icon = embedded_icon_at_rest(display, trayer, app_->pid(), std::chrono::seconds(15));
  ASSERT_TRUE(icon) << "no window of the program inside trayer";
  ASSERT_GT(icon->width, 1);

  const char* pictures = std::getenv("KW_TRAY_SCREENSHOT_DIR");
  // A picture shows the menu as it lives, after the first tick has rewritten it.
  if (pictures) std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  std::string middle = std::to_string(icon->x + icon->width / 2) + " " +
                       std::to_string(icon->y + icon->height / 2);
  ASSERT_TRUE(xdotool("mousemove " + middle + " click 1"));
  std::optional<ScreenRect> popup;
  ASSERT_TRUE(eventually([&] { return (popup = popup_window(display, app_->pid())).has_value(); }))
      << "no menu opened";
  // Every role shows more than a dozen rows; a menu of a few rows lost its items
  // on the way to the tray.
  EXPECT_GT(popup->height, 10 * icon->height) << "menu " << popup->width << "x" << popup->height;

  if (pictures) {
    mkdir(pictures, 0755);
    std::string path = std::string(pictures) + "/tray-menu-" + GetParam().name + ".png";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the menu is drawn
    EXPECT_TRUE(screenshot(display, around(*icon, *popup, 8), path)) << path;
    std::cout << "screenshot: " << path << "\n";
  }
}

void PrintTo(const XEmbedCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Roles, XEmbedTest,
    testing::Values(XEmbedCase{"sender",
                               {TrayPath::XEmbed, "Sender",
                                {"KestrowinRole=0", "SenderTriggerMode=0", "ManualHostIP=127.0.0.1"}}},
                    XEmbedCase{"host", {TrayPath::XEmbed, "Host", {"KestrowinRole=1"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kw::testenv
