// The status menu as a tray host reads it from the running program: every row in
// order with its title, check mark, key hint and state, per role; and the way out
// through its last row.
#include <algorithm>
#include <set>

#include "tray_fixture.h"

namespace kw::testenv {
namespace {

enum Shown : unsigned { kNowhere = 0, kSender = 1, kHost = 2, kBoth = 3 };

struct Row {
  std::string title;  // "----" for a separator
  unsigned shown;     // the roles that show it
  bool info = false;  // an information row, never chosen
  std::string keys = {};
  bool submenu = false;
};

// The menu top to bottom. The first three titles change at run time; the cases
// give them.
const std::vector<Row> kRows = {
    {"<headline>", kBoth, true},
    {"Host Prompt Alert: None", kNowhere, true},
    {"<meter>", kBoth, true},
    {"----", kBoth},
    {"This Computer's Role", kBoth, true},
    {"Sender (Laptop Mic + Clipboard -> Remote Host)", kBoth},
    {"Host Receiver (Headless Computer)", kBoth},
    {"----", kBoth},
    {"Target Remote Host", kSender, false, "", true},
    {"Microphone Source", kSender, false, "", true},
    {"Microphone Gain Boost", kSender, false, "", true},
    {"Auto-Stream During Screen Sharing / Remote Desktop", kSender},
    {"Always Stream Microphone", kSender},
    {"Push-to-Talk (Hold Alt Key)", kSender},
    {"Mute Microphone", kSender, false, "Control+M"},
    {"----", kBoth},
    {"Send Clipboard Text to Remote Host", kSender, false, "Control+Shift+C"},
    {"Pull Remote Host Clipboard", kSender, false, "Control+Shift+V"},
    {"Send Latest Screenshot / Image to Remote Host", kSender, false, "Control+Shift+S"},
    {"Auto-Push Copied Text While Streaming", kSender},
    {"Headless HiDPI Virtual Display (No Dummy Plug)", kHost, false, "", true},
    {"Auto-Select Virtual Mic While Streaming", kHost},
    {"Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)", kHost, false, "Control+K"},
    {"Open Received Screenshots Folder (Kestrowin Drops)", kHost},
    {"1-Click Setup Virtual Mic Driver...", kNowhere},  // the cases say when it shows
    {"----", kBoth},
    {"Launch Kestrowin at Login", kBoth},
    {"About Kestrowin v2.0", kBoth},
    {"----", kBoth},
    {"Quit Kestrowin", kBoth, false, "Control+Q"},
};

struct MenuCase {
  std::string name;
  Launch launch;
  Shown role;
  bool driver_missing;
  std::string headline, meter, tooltip;
  std::set<std::string> checked;  // titles with a check mark
};

// What describe_rows should read for a case.
std::vector<std::string> expected_rows(const MenuCase& c) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row& row = kRows[i];
    std::string title = i == 0 ? c.headline : i == 2 ? c.meter : row.title;
    bool visible = (row.shown & c.role) != 0 ||
                   (c.driver_missing && row.title == "1-Click Setup Virtual Mic Driver...");
    std::string line;
    if (row.title == "----") {
      line = "----";
    } else {
      line = (c.checked.count(row.title) ? "[x] " : "[ ] ") + title;
      if (!row.keys.empty()) line += " <" + row.keys + ">";
      if (row.submenu) line += " >>";
      if (visible && row.info) line += " (disabled)";
    }
    if (!visible) line += " (hidden)";
    lines.push_back(line);
  }
  return lines;
}

const std::string kSenderRole = "Sender (Laptop Mic + Clipboard -> Remote Host)";
const std::string kHostRole = "Host Receiver (Headless Computer)";

// Settings that differ from the defaults show that each row reads its own.
const MenuCase kCases[] = {
    {"Sender",
     {TrayPath::StatusNotifier, "Sender",
      {"KestrowinRole=0", "SenderTriggerMode=2", "ManualHostIP=127.0.0.1", "AutoSyncClipboard=true",
       "PreventHostSleep=false"}},
     kSender,
     false,
     "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)",
     "48kHz Mic Input: [..........]",
     "Kestrowin - Ready (Manual (127.0.0.1))",
     {kSenderRole, "Push-to-Talk (Hold Alt Key)", "Auto-Push Copied Text While Streaming",
      "Auto-Select Virtual Mic While Streaming"}},
    // The trigger marks follow the setting in the Host role too, behind the scenes.
    {"Host",
     {TrayPath::StatusNotifier, "Host",
      {"KestrowinRole=1", "SenderTriggerMode=1", "AutoSwitchHostInput=false"}},
     kHost,
     false,
     // No Avahi daemon on the test's buses.
     "Host Companion: Ready by Address Only (Avahi Not Running)",
     "Incoming 48kHz Audio: [..........]",
     "Kestrowin - Host Companion Ready by Address Only",
     {kHostRole, "Always Stream Microphone",
      "Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)"}},
    {"HostWithoutVirtualMic",
     {TrayPath::StatusNotifier, "NoDriver", {"KestrowinRole=1"}},
     kHost,
     true,
     "Host Mode: Click '1-Click Setup Virtual Mic Driver'",
     "Incoming 48kHz Audio: [..........]",
     "Kestrowin - Click to Setup Virtual Mic Driver",
     {kHostRole, "Auto-Stream During Screen Sharing / Remote Desktop",
      "Auto-Select Virtual Mic While Streaming",
      "Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)"}},
};

void PrintTo(const MenuCase& c, std::ostream* out) { *out << c.name; }

class MenuReadBackTest : public SniTrayTest, public testing::WithParamInterface<MenuCase> {};

TEST_P(MenuReadBackTest, RowsInOrderWithTitlesMarksKeysAndRoleVisibility) {
  const MenuCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.launch));

  // The tick rewrites the meter row in the role's words within its first second.
  std::optional<DbusMenuItem> rows;
  EXPECT_TRUE(eventually([&] {
    rows = menu();
    return rows && rows->children.size() > 2 && rows->children[2].label == c.meter;
  }));
  ASSERT_TRUE(rows);
  EXPECT_EQ(describe_rows(*rows), expected_rows(c));

  auto props = tray_.properties(item_);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->tooltip_title, c.tooltip);
  EXPECT_EQ(props->status, "Active");
  EXPECT_TRUE(props->icon_pixmaps > 0 || !props->icon_name.empty()) << "the icon has no image";
}

INSTANTIATE_TEST_SUITE_P(Roles, MenuReadBackTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(SniTrayTest, GainSubmenuListsThePresetsWithTheStoredOneChecked) {
  ASSERT_NO_FATAL_FAILURE(start({TrayPath::StatusNotifier, "Sender",
                                 {"KestrowinRole=0", "SenderMicGainPreset=1"}}));
  auto rows = menu();
  ASSERT_TRUE(rows);
  const DbusMenuItem* gain = find_row(*rows, "Microphone Gain Boost");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(describe_rows(*gain), (std::vector<std::string>{
                                      "[ ] 1.0x Normal Studio Level (0 dB)",
                                      "[x] 1.5x Voice Dictation Boost (+3.5 dB)",
                                      "[ ] 2.0x Far-Field Desk Boost (+6.0 dB)",
                                  }));
}

TEST_F(SniTrayTest, QuitRowEndsTheProgramAndTakesTheItemAway) {
  ASSERT_NO_FATAL_FAILURE(start({TrayPath::StatusNotifier, "Sender", {"KestrowinRole=0"}}));
  auto rows = menu();
  ASSERT_TRUE(rows);
  const DbusMenuItem* quit = find_row(*rows, "Quit Kestrowin");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(tray_.click(item_, quit->id));
  EXPECT_EQ(app_->wait_exit(std::chrono::seconds(10)), 0);
  std::string entry = item_.service + item_.path;
  EXPECT_TRUE(eventually([&] {
    auto items = tray_.registered();
    return std::find(items.begin(), items.end(), entry) == items.end();
  })) << entry << " is still registered";
}

}  // namespace
}  // namespace kw::testenv
