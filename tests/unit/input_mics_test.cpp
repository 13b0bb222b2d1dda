/*
 * Checks the microphone submenu of a Sender: which devices it lists, which row is checked, and
 * what a choice does to the stored setting and to capture. Rows are read as text and chosen by
 * title, as a user would see them. A changed device set shows up after the refresh row is
 * activated, so the table test changes the devices first and then refreshes.
 */
#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "sender/input_mics.h"

namespace kw {
namespace {

using sim::SimDevice;
// These fill the last two fields of a SimDevice. The usb device has kMono then kNone and is
// listed; speaker has them the other way round and is not.
const std::vector<uint32_t> kMono = {1};
const std::vector<uint32_t> kNone = {};

class InputMicsTest : public test::DelegateTest {
 protected:
  // The submenu as text: "[x] title", "---".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& item : delegate.inputMicSubmenu->items())
      out.push_back(item->is_separator() ? "---"
                                         : (item->checked() ? "[x] " : "[ ] ") + item->title());
    return out;
  }
  // Throws on a missing title, which ends the test there instead of letting it act on another row.
  MenuItem& row(const std::string& title) {
    for (const auto& item : delegate.inputMicSubmenu->items())
      if (item->title() == title) return *item;
    throw std::runtime_error("no row " + title);
  }
};

using Rows = std::vector<std::string>;

TEST_F(InputMicsTest, SubmenuOverDeviceSets) {
  struct Case {
    const char* name;
    std::vector<SimDevice> devices;
    std::optional<std::string> chosen;
    Rows rows;
  };
  const SimDevice usb{1, "USB Mic", "usb", 0, kMono, kNone};
  const SimDevice lower{2, "blackhole mic", "lower", 0, kMono, kNone};
  const SimDevice named{3, "BlackHole 2ch", "bh", 0, kMono, kMono};
  const SimDevice loop{4, "Loop In", "loop", platform::kTransportVirtual, kMono, kNone};
  const SimDevice speaker{5, "Speaker", "spk", 0, kNone, kMono};
  // In the third row five devices shrink to two: named, loop and speaker are left out, while lower
  // and usb stay. In the last row the chosen "gone" matches no device, so no row is checked, not
  // even the system default.
  const Case cases[] = {
      {"one microphone", {usb}, std::nullopt,
       {"[x] System Default Microphone", "---", "[ ] USB Mic", "---", "[ ] Refresh Microphones"}},
      {"none", {}, std::nullopt,
       {"[x] System Default Microphone", "---", "[ ] Refresh Microphones"}},
      {"only real inputs, any letter case", {named, loop, speaker, lower, usb}, "usb",
       {"[ ] System Default Microphone", "---", "[ ] blackhole mic", "[x] USB Mic", "---",
        "[ ] Refresh Microphones"}},
      {"chosen one unplugged", {usb}, "gone",
       {"[ ] System Default Microphone", "---", "[ ] USB Mic", "---", "[ ] Refresh Microphones"}},
  };
  launch(kRoleSender);
  for (const auto& c : cases) {
    machine->audio.devices = c.devices;
    delegate.selectedInputMicUID = c.chosen;
    // The refresh row is present even with no devices, so this lookup works whatever the previous
    // row left behind.
    row("Refresh Microphones").activate();
    EXPECT_EQ(rows(), c.rows) << c.name;
  }
}

TEST_F(InputMicsTest, ChoosingWhileStreamingRestartsCaptureOnTheNewMicrophone) {
  machine->audio.devices = {test::kBuiltInMic, {1, "USB Mic", "usb", 0, kMono, kNone}};
  // With these two settings the Sender streams right after launch, which the assertion on
  // senderQueue confirms before the choice is tested.
  machine->settings.values = {{"SenderTriggerMode", int64_t(1)},
                              {"ManualHostIP", std::string("127.0.0.1")}};
  launch(kRoleSender);
  ASSERT_TRUE(delegate.senderQueue);
  EXPECT_EQ(machine->audio.last_input->device_uid(), "");

  row("USB Mic").activate();
  EXPECT_EQ(std::get<std::string>(machine->settings.values["SelectedInputMicUID"]), "usb");
  ASSERT_TRUE(delegate.senderQueue);
  EXPECT_EQ(machine->audio.last_input->device_uid(), "usb");
  // One queue from the launch and one from the choice: the running capture is replaced once, not
  // changed in place.
  EXPECT_EQ(machine->audio.queues_created, 2);
  // Index 0 is the system default and 1 a separator, so the devices begin at index 2.
  EXPECT_EQ(rows()[2], "[ ] MacBook Microphone");
  EXPECT_EQ(rows()[3], "[x] USB Mic");

  row("System Default Microphone").activate();
  EXPECT_EQ(std::get<std::string>(machine->settings.values["SelectedInputMicUID"]), "");
  EXPECT_EQ(rows()[0], "[x] System Default Microphone");
}

TEST_F(InputMicsTest, ChoosingWhileNotStreamingStartsNothing) {
  machine->audio.devices = {test::kBuiltInMic};
  launch(kRoleSender);
  ASSERT_FALSE(delegate.senderQueue);
  // The choice is remembered in selectedInputMicUID, but no queue is created for it, since
  // choosing a microphone must not start a stream by itself.
  row("MacBook Microphone").activate();
  EXPECT_FALSE(delegate.senderQueue);
  EXPECT_EQ(machine->audio.queues_created, 0);
  EXPECT_EQ(delegate.selectedInputMicUID, "mic-uid");
}

}  // namespace
}  // namespace kw
