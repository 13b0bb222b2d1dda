// The Sender's state as its tray shows it, driven from outside the program: a
// viewer application starting and quitting, the Alt key held on the X server, a
// menu row chosen by the tray host.
#include "tray_fixture.h"

namespace kw::testenv {
namespace {

const std::string kReady = "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)";
const std::string kReadyTip = "Kestrowin - Ready (Manual (127.0.0.1))";
const std::string kStreaming = "48kHz Streaming -> Manual (127.0.0.1)";
const std::string kStreamingTip = "Kestrowin - 48kHz Streaming to Manual (127.0.0.1)";

Launch sender(const std::string& trigger_mode) {
  return {TrayPath::StatusNotifier, "Sender",
          {"KestrowinRole=0", "SenderTriggerMode=" + trigger_mode, "ManualHostIP=127.0.0.1"}};
}

struct ViewerCase {
  std::string name;
  NamedProcess (*start)();
};

void PrintTo(const ViewerCase& c, std::ostream* out) { *out << c.name; }

class ViewerTest : public SniTrayTest, public testing::WithParamInterface<ViewerCase> {};

// Both ways the desktop names a running viewer: the desktop file it was launched
// from, and its executable's name when it was started some other way.
TEST_P(ViewerTest, AutomaticTriggerStreamsWhileAViewerRuns) {
  ASSERT_NO_FATAL_FAILURE(start(sender("0")));
  ASSERT_TRUE(shows(kReady, kReadyTip)) << state();

  NamedProcess viewer = GetParam().start();
  EXPECT_TRUE(shows(kStreaming, kStreamingTip)) << "with the viewer running: " << state();

  viewer.quit();
  EXPECT_TRUE(shows(kReady, kReadyTip)) << "after the viewer quit: " << state();
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, ViewerTest,
    testing::Values(
        ViewerCase{"RemminaFromItsDesktopFile",
                   [] {
                     return NamedProcess::launched_from(
                         "/usr/share/applications/org.remmina.Remmina.desktop");
                   }},
        ViewerCase{"KrdcByExecutableName", [] { return NamedProcess::executable("krdc"); }}),
    [](const auto& info) { return info.param.name; });

// A key left down would hold every later case on this desktop.
class AltKey {
 public:
  bool press() { return down_ = xdotool("keydown alt"); }
  bool release() {
    if (xdotool("keyup alt")) down_ = false;
    return !down_;
  }
  ~AltKey() {
    if (down_) xdotool("keyup alt");
  }

 private:
  bool down_ = false;
};

TEST_F(SniTrayTest, PushToTalkStreamsWhileAltIsHeld) {
  ASSERT_NO_FATAL_FAILURE(start(sender("2")));
  ASSERT_TRUE(shows(kReady, kReadyTip)) << state();

  AltKey alt;
  ASSERT_TRUE(alt.press());
  EXPECT_TRUE(shows(kStreaming, kStreamingTip)) << "with Alt held: " << state();
  ASSERT_TRUE(alt.release());
  EXPECT_TRUE(shows(kReady, kReadyTip)) << "after Alt was let go: " << state();
}

TEST_F(SniTrayTest, ChoosingAlwaysStreamStreamsStoresTheTriggerAndMovesTheMark) {
  ASSERT_NO_FATAL_FAILURE(start(sender("0")));
  ASSERT_TRUE(shows(kReady, kReadyTip)) << state();
  auto rows = menu();
  ASSERT_TRUE(rows);
  const DbusMenuItem* always = find_row(*rows, "Always Stream Microphone");
  ASSERT_NE(always, nullptr);

  ASSERT_TRUE(tray_.click(item_, always->id));
  EXPECT_TRUE(shows(kStreaming, kStreamingTip)) << state();
  EXPECT_EQ(app_->setting("SenderTriggerMode"), "1") << app_->settings_text();

  rows = menu();
  ASSERT_TRUE(rows);
  std::vector<std::string> marks;
  for (const char* title : {"Auto-Stream During Screen Sharing / Remote Desktop",
                            "Always Stream Microphone", "Push-to-Talk (Hold Alt Key)"}) {
    const DbusMenuItem* row = find_row(*rows, title);
    marks.push_back(std::string(row && row->checked() ? "[x] " : "[ ] ") + title);
  }
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "[ ] Auto-Stream During Screen Sharing / Remote Desktop",
                       "[x] Always Stream Microphone",
                       "[ ] Push-to-Talk (Hold Alt Key)",
                   }));
}

}  // namespace
}  // namespace kw::testenv
