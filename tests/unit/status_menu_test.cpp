/*
 * Checks the status menu as the user meets it: the full table of rows as built, and then what
 * activating single rows stores, applies and marks. Apart from the table, which needs only
 * buildMenuBar, the tests launch the delegate as a Sender, with settings placed in the machine
 * beforehand. A row is found by its title, activated, and then compared with three places that
 * have to agree: the stored setting, the live value and the check marks.
 */
#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "sender/capture_queue.h"

namespace kw {
namespace {

class StatusMenuTest : public test::DelegateTest {
 protected:
  const std::vector<std::shared_ptr<MenuItem>>& rows() { return status().menu->items(); }
  // A missing title is recorded as a failure and the test goes on with a blank row. That row is
  // static, because the reference returned must outlive the call.
  MenuItem& row(const std::string& title) {
    for (const auto& item : rows())
      if (item->title() == title) return *item;
    ADD_FAILURE() << "no row " << title;
    static MenuItem none("", "", nullptr, "");
    return none;
  }
};

TEST_F(StatusMenuTest, ThirtyRowsAsBuilt) {
  // The menu is built without a launch, so no state has been evaluated and the headline still
  // shows its first text.
  delegate.buildMenuBar();
  constexpr uint32_t kCmdShift = platform::kModifierCommand | platform::kModifierShift;
  // One expected row, in menu order. For a separator only the title is compared, and the other
  // columns are not read.
  struct Row {
    const char* title;  // "-": separator
    const char* action;
    const char* key;
    uint32_t modifiers;
    bool enabled, hidden, checked;
  };
  // Checks follow the delegate's values, none set here.
  const Row expected[] = {
      {"Kestrowin v2.0: Initializing...", "", "", 0, false, false, false},
      {"Host Prompt Alert: None", "", "", 0, false, true, false},
      {"48kHz Mic Level: [..........]", "", "", 0, false, false, false},
      {"-", "", "", 0, true, false, false},
      {"This Computer's Role", "", "", 0, false, false, false},
      {"Sender (Laptop Mic + Clipboard -> Remote Host)", "switchToSenderRole:", "", 0, true, false, false},
      {"Host Receiver (Headless Computer)", "switchToHostRole:", "", 0, true, false, false},
      {"-", "", "", 0, true, false, false},
      {"Target Remote Host", "", "", 0, true, false, false},
      {"Microphone Source", "", "", 0, true, false, false},
      {"Microphone Gain Boost", "", "", 0, true, false, false},
      {"Auto-Stream During Screen Sharing / Remote Desktop", "setTriggerAuto:", "", 0, true, false, false},
      {"Always Stream Microphone", "setTriggerAlways:", "", 0, true, false, false},
      {"Push-to-Talk (Hold Alt Key)", "setTriggerPTT:", "", 0, true, false, false},
      {"Mute Microphone", "toggleMute:", "m", 0, true, false, false},
      {"-", "", "", 0, true, false, false},
      {"Send Clipboard Text to Remote Host", "pushClipboardToRemote:", "C", kCmdShift, true, false, false},
      {"Pull Remote Host Clipboard", "pullClipboardFromRemote:", "V", kCmdShift, true, false, false},
      {"Send Latest Screenshot / Image to Remote Host", "pushScreenshotToRemote:", "S", kCmdShift, true, false, false},
      {"Auto-Push Copied Text While Streaming", "toggleAutoSyncClipboard:", "", 0, true, false, false},
      {"Headless HiDPI Virtual Display (No Dummy Plug)", "", "", 0, true, false, false},
      {"Auto-Select Virtual Mic While Streaming", "toggleAutoSwitchHostInput:", "", 0, true, false, false},
      {"Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)", "togglePreventHostSleep:", "k", 0, true, false, false},
      {"Open Received Screenshots Folder (Kestrowin Drops)", "openDropsFolder:", "", 0, true, false, false},
      {"1-Click Setup Virtual Mic Driver...", "installVirtualMicDriver:", "", 0, true, false, false},
      {"-", "", "", 0, true, false, false},
      {"Launch Kestrowin at Login", "toggleLaunchAtLogin:", "", 0, true, false, false},
      {"About Kestrowin v2.0", "showAboutDialog:", "", 0, true, false, false},
      {"-", "", "", 0, true, false, false},
      {"Quit Kestrowin", "terminate:", "q", 0, true, false, false},
  };
  // An assertion, because the loop indexes the menu by the table's positions and would run past
  // the end of a shorter one.
  ASSERT_EQ(rows().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Row& e = expected[i];
    const MenuItem& item = *rows()[i];
    // Rows are counted from 1 in the message, so index 0 is reported as row 1.
    SCOPED_TRACE("row " + std::to_string(i + 1) + " " + e.title);
    EXPECT_EQ(item.is_separator(), std::string(e.title) == "-");
    if (item.is_separator()) continue;
    EXPECT_EQ(item.title(), e.title);
    EXPECT_EQ(item.action(), e.action);
    EXPECT_EQ(item.key(), e.key);
    EXPECT_EQ(item.modifier_mask(), e.modifiers);
    EXPECT_EQ(item.enabled(), e.enabled);
    EXPECT_EQ(item.hidden(), e.hidden);
    EXPECT_EQ(item.checked(), e.checked);
    // The top rows carry no tag. In the gain submenu, by contrast, the tag is the preset's number.
    EXPECT_EQ(item.tag(), 0);
  }
  EXPECT_EQ(status().image, "mic.fill");
  EXPECT_EQ(status().tooltip, "Kestrowin v2.0 - Headless Computer Companion");
  // The four submenus exist; the gain one is filled at once.
  for (const char* root : {"Target Remote Host", "Microphone Source", "Microphone Gain Boost",
                           "Headless HiDPI Virtual Display (No Dummy Plug)"})
    EXPECT_TRUE(row(root).submenu()) << root;
  // Its rows can be filled now because they are a fixed set of presets.
  EXPECT_EQ(row("Microphone Gain Boost").submenu()->items().size(), 3u);
}

TEST_F(StatusMenuTest, SettingsCheckTheirRowsAtStart) {
  // Set before the launch, which is when they are read. The first two go against the defaults,
  // which are off for clipboard sync and on for the sleep guard, so a row that ignored its setting
  // would show the wrong mark.
  machine->settings.values = {{"AutoSyncClipboard", true}, {"PreventHostSleep", false},
                              {"AutoSwitchHostInput", true}};
  launch(kRoleSender);
  EXPECT_TRUE(row("Auto-Push Copied Text While Streaming").checked());
  EXPECT_FALSE(row("Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)").checked());
  EXPECT_TRUE(row("Auto-Select Virtual Mic While Streaming").checked());
}

TEST_F(StatusMenuTest, WithoutASymbolTheFallbackTextShows) {
  launch(kRoleSender);
  // Replaces the symbols that the status item knows, so the lookup of any real name fails. The
  // item is then drawn again, and the text stands where the image would be.
  status().known_symbols = {"nothing"};
  delegate.evaluateState();
  EXPECT_EQ(status().title, "KW?");
  EXPECT_EQ(status().image, "");
  EXPECT_EQ(status().tooltip, "Kestrowin - Searching for Host");
}

TEST_F(StatusMenuTest, TriggerActionsStoreAndMoveTheMark) {
  launch(kRoleSender);
  struct Step {
    const char* title;
    int64_t stored;
  };
  // The steps store 2, 1 and 0, each different from the one before, so every pass has a mark to
  // move.
  for (Step step : {Step{"Push-to-Talk (Hold Alt Key)", 2}, Step{"Always Stream Microphone", 1},
                    Step{"Auto-Stream During Screen Sharing / Remote Desktop", 0}}) {
    row(step.title).activate();
    EXPECT_EQ(std::get<int64_t>(machine->settings.values["SenderTriggerMode"]), step.stored);
    // All three rows are compared at each step, so a mark left on the old row fails just as a
    // missing new one does.
    for (const char* t : {"Auto-Stream During Screen Sharing / Remote Desktop",
                          "Always Stream Microphone", "Push-to-Talk (Hold Alt Key)"})
      EXPECT_EQ(row(t).checked(), std::string(t) == step.title) << step.title << " / " << t;
  }
}

TEST_F(StatusMenuTest, MuteTwiceIsUnmutedAndNeverStored) {
  launch(kRoleSender);
  row("Mute Microphone").activate();
  EXPECT_TRUE(delegate.muted);
  EXPECT_TRUE(row("Mute Microphone").checked());
  // The headline is compared too, because muting closes the microphone and does more than set a
  // mark.
  EXPECT_EQ(headline(), "Microphone Muted (Mic Closed)");
  row("Mute Microphone").activate();
  EXPECT_FALSE(delegate.muted);
  EXPECT_FALSE(row("Mute Microphone").checked());
  // Goes through every stored key, so a mute that was written under this name would show up after
  // the two clicks.
  for (const auto& [key, value] : machine->settings.values) EXPECT_NE(key, "Muted");
}

TEST_F(StatusMenuTest, GainPresetStoresAppliesAndMovesTheMark) {
  // The presets run from 0 to 2, so 5 matches no row. None is checked, and the gain falls back to
  // 1.0.
  machine->settings.values = {{"SenderMicGainPreset", int64_t(5)}};
  launch(kRoleSender);
  auto gain = row("Microphone Gain Boost").submenu();
  for (const auto& item : gain->items()) EXPECT_FALSE(item->checked()) << item->title();
  EXPECT_EQ(g_mic_gain.load(), 1.0f);

  // A shared pointer of its own, so the item stays alive through its action even if the submenu is
  // filled again meanwhile.
  auto boost = gain->items()[1];
  // The figure in the title follows from the factor: 20 * log10(1.5) is about 3.52, shown as +3.5
  // dB.
  EXPECT_EQ(boost->title(), "1.5x Voice Dictation Boost (+3.5 dB)");
  boost->activate();
  EXPECT_EQ(std::get<int64_t>(machine->settings.values["SenderMicGainPreset"]), 1);
  EXPECT_EQ(g_mic_gain.load(), 1.5f);
  // Read again through the row, since the action may have replaced the submenu or its items, and
  // the marks that count are those now in the menu.
  const auto& now = row("Microphone Gain Boost").submenu()->items();
  ASSERT_EQ(now.size(), 3u);
  // Position, tag and preset number are the same thing here: the row at index 1 has tag 1, stores
  // 1 and is the only one checked. Reordering the rows without their tags would break that.
  for (int64_t tag = 0; tag < 3; ++tag) {
    EXPECT_EQ(now[tag]->tag(), tag);
    EXPECT_EQ(now[tag]->checked(), tag == 1);
  }
}

}  // namespace
}  // namespace kw
