// The Host's keep-awake assertion and virtual display presets, driven through the
// menu as a user would, on the in-memory machine.
#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "services/host_status.h"

namespace kw {
namespace {

// These titles are the keys by which row() finds its item, so they must match the menu text
// exactly.
constexpr const char* kSleepRow = "Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)";
constexpr const char* kDisplayRoot = "Headless HiDPI Virtual Display (No Dummy Plug)";

class HostServicesTest : public test::DelegateTest {
 protected:
  // Set before any launch, so the Host starts with its virtual microphone already present.
  HostServicesTest() { machine->audio.devices = {test::kVirtualMic}; }

  // A missing title records a failure but still returns the first row, because a reference has to
  // refer to something. The test then goes on with the wrong row, so read the first failure first.
  platform::MenuItem& row(const std::string& title) {
    for (const auto& item : status().menu->items())
      if (item->title() == title) return *item;
    ADD_FAILURE() << "no row " << title;
    return *status().menu->items().front();
  }
  // The presets' rows by tag, separators left out.
  std::vector<std::shared_ptr<platform::MenuItem>> preset_rows() {
    // Holds shared pointers, so the rows outlive a rebuild of the submenu that an activation may
    // cause while choose_preset is still looping.
    std::vector<std::shared_ptr<platform::MenuItem>> rows;
    for (const auto& item : delegate.vdisplaySubmenu->items())
      if (!item->is_separator()) rows.push_back(item);
    return rows;
  }
  // Takes the path of a click when a row carries the tag. Otherwise it calls the handler directly,
  // which is how tags such as 5 and -1 reach the delegate.
  void choose_preset(int64_t tag) {
    for (const auto& item : preset_rows())
      if (item->tag() == tag) return item->activate();
    // A tag no row has, as a stray sender would bring it.
    platform::MenuItem stray("stray", "selectVirtualDisplayPreset:", nullptr, "");
    stray.set_tag(tag);
    delegate.selectVirtualDisplayPreset(stray);
  }
  // Returns the tags in menu order. Comparing the result with a one-element list therefore also
  // proves that no other row is checked.
  std::vector<int64_t> checked_tags() {
    std::vector<int64_t> tags;
    for (const auto& item : preset_rows())
      if (item->checked()) tags.push_back(item->tag());
    return tags;
  }
};

TEST_F(HostServicesTest, TheAssertionIsHeldExactlyInTheHostRoleWithTheSettingOn) {
  struct Case {
    const char* name;
    int64_t role;
    std::optional<bool> stored;  // none: never stored, which means on
    size_t held;
  };
  const Case cases[] = {
      {"Host, first start", kRoleHost, std::nullopt, 1},
      {"Host, setting on", kRoleHost, true, 1},
      {"Host, setting off", kRoleHost, false, 0},
      {"Sender, setting on", kRoleSender, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole settings map, so a PreventHostSleep value stored for an earlier row
    // cannot leak into the "first start" row.
    machine->settings.values = {{"KestrowinRole", c.role}};
    if (c.stored) machine->settings.values["PreventHostSleep"] = *c.stored;
    // Each row gets its own delegate, since the role and the setting are to be taken up at launch
    // and the release at termination is checked too. The free ports must be set before launching.
    KestrowinDelegate d;
    d.hostAudioPort = test::free_udp_port();
    d.hostBridgePort = test::free_tcp_port();
    d.applicationDidFinishLaunching();
    d.syncHostSleepAssertion();  // a second sync makes no second assertion
    EXPECT_EQ(machine->power.held.size(), c.held);
    EXPECT_EQ(host_status_snapshot().sleep_guard_active, c.held == 1);
    d.applicationWillTerminate();
    EXPECT_TRUE(machine->power.held.empty()) << "released at termination";
  }
}

TEST_F(HostServicesTest, TheMenuRowTurnsTheGuardOffAndOnAndIsStored) {
  launch(kRoleHost);
  ASSERT_EQ(machine->power.held.size(), 1u);
  // The first activation turns the guard off and the second turns it on again. The row is looked
  // up afresh each time, so the test does not depend on the item surviving a menu update.
  row(kSleepRow).activate();
  EXPECT_TRUE(machine->power.held.empty());
  EXPECT_FALSE(row(kSleepRow).checked());
  EXPECT_EQ(std::get<bool>(machine->settings.values["PreventHostSleep"]), false);
  EXPECT_FALSE(host_status_snapshot().sleep_guard_active);

  row(kSleepRow).activate();
  EXPECT_EQ(machine->power.held.size(), 1u);
  EXPECT_TRUE(row(kSleepRow).checked());
  EXPECT_TRUE(host_status_snapshot().sleep_guard_active);
}

TEST_F(HostServicesTest, AFailedAssertionIsTriedAgainAtTheNextSync) {
  // Failing before launch shows that the Host still starts without the assertion. Nothing may be
  // marked as held, or the later sync would see no work to do and never try again.
  machine->power.fail = true;
  launch(kRoleHost);
  EXPECT_FALSE(delegate.hasSleepAssertion);
  EXPECT_FALSE(host_status_snapshot().sleep_guard_active);
  machine->power.fail = false;
  delegate.syncHostSleepAssertion();
  EXPECT_EQ(machine->power.held.size(), 1u);
  EXPECT_TRUE(host_status_snapshot().sleep_guard_active);
}

TEST_F(HostServicesTest, APresetMakesOneDisplayWithItsTwoModes) {
  launch(kRoleHost);
  // Tag 3 is the 1920 x 1080 preset. Its first mode has twice the width and height, 3840 by 2160,
  // and its second has the plain size, both at 60 Hz.
  choose_preset(3);
  EXPECT_EQ(machine->virtual_displays.live, 1);
  const auto& applied = machine->virtual_displays.applied;
  EXPECT_TRUE(applied.hidpi);
  ASSERT_EQ(applied.modes.size(), 2u);
  auto mode = [&](size_t i) {
    return std::tuple(applied.modes[i].width, applied.modes[i].height, applied.modes[i].refresh_hz);
  };
  EXPECT_EQ(mode(0), std::tuple(3840u, 2160u, 60.0));
  EXPECT_EQ(mode(1), std::tuple(1920u, 1080u, 60.0));
  EXPECT_EQ(host_status_snapshot().vdisplay_label, "1920x1080 HiDPI");
  EXPECT_EQ(checked_tags(), std::vector<int64_t>{3});
  EXPECT_EQ(headline(), "Host Companion: 48kHz + HiDPI Display Active");

  // The same preset again: the held display goes before the new one comes.
  machine->journal.clear();
  choose_preset(3);
  // The journal was cleared just before, so this comparison covers the order as well as the
  // absence of any other entry.
  const std::vector<std::string> expected = {"vdisplay.remove", "vdisplay.create"};
  EXPECT_EQ(machine->journal.entries(), expected);
  EXPECT_EQ(machine->virtual_displays.live, 1);

  choose_preset(0);
  EXPECT_EQ(machine->virtual_displays.live, 0);
  EXPECT_EQ(host_status_snapshot().vdisplay_label, "Off");
  EXPECT_EQ(checked_tags(), std::vector<int64_t>{0});
  EXPECT_EQ(headline(), "Host Companion: Ready on the Local Network (Audio + Clipboard)");
}

TEST_F(HostServicesTest, AFailedOrStrayChoiceEndsOffOrChangesNothing) {
  launch(kRoleHost);
  choose_preset(1);
  // Preset 4 is 2560 wide and its large mode is twice that, 5120, so this one width makes its
  // creation fail. Preset 1 is live at that moment and is gone afterwards: a failure does not
  // bring the earlier display back.
  machine->virtual_displays.failing_widths = {2 * 2560};
  choose_preset(4);
  EXPECT_EQ(delegate.vdisplayPreset, 0) << "a failed creation falls back to off";
  EXPECT_EQ(machine->virtual_displays.live, 0);
  EXPECT_EQ(host_status_snapshot().vdisplay_label, "Off");
  EXPECT_EQ(checked_tags(), std::vector<int64_t>{0});

  machine->virtual_displays.failing_widths.clear();
  machine->virtual_displays.fail_apply = true;
  choose_preset(3);
  EXPECT_EQ(delegate.vdisplayPreset, 0) << "settings that did not apply leave no display";
  EXPECT_EQ(machine->virtual_displays.live, 0);
  EXPECT_EQ(host_status_snapshot().vdisplay_label, "Off");

  machine->virtual_displays.fail_apply = false;
  choose_preset(2);
  // The valid tags run from 0 to 4, so these are the nearest values outside on either side. Unlike
  // a failed creation, an unknown tag leaves the current display running.
  for (int64_t stray : {5, -1}) {
    choose_preset(stray);
    EXPECT_EQ(delegate.vdisplayPreset, 2) << stray;
    EXPECT_EQ(machine->virtual_displays.live, 1) << stray;
    EXPECT_EQ(host_status_snapshot().vdisplay_label, "1728x1117 HiDPI") << stray;
  }
}

TEST_F(HostServicesTest, WithoutVirtualDisplaysTheSubmenuSaysWhatIsNeeded) {
  // A single disabled row takes the place of Off and the presets, while the parent row stays
  // visible so that the user can find the explanation.
  machine->virtual_displays.available = false;
  launch(kRoleHost);
  auto items = delegate.vdisplaySubmenu->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->title(), "Requires Xorg with Display Modes (e.g. the Dummy Driver)");
  EXPECT_FALSE(items[0]->enabled());
  EXPECT_FALSE(row(kDisplayRoot).hidden());
}

TEST_F(HostServicesTest, TheSubmenuListsOffThenThePresets) {
  launch(kRoleHost);
  std::vector<std::string> titles;
  for (const auto& item : delegate.vdisplaySubmenu->items())
    titles.push_back(item->is_separator() ? "---" : item->title());
  const std::vector<std::string> expected = {
      "Off (Use Physical Monitor)",
      "---",
      "1470 x 956 HiDPI (MacBook Air 16:10)",
      "1728 x 1117 HiDPI (MacBook Pro 16:10)",
      "1920 x 1080 HiDPI (1080p Crisp)",
      "2560 x 1440 HiDPI (QHD Crisp)"};
  EXPECT_EQ(titles, expected);
  // With no preset chosen yet, Off is the checked row.
  EXPECT_EQ(checked_tags(), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace kw
