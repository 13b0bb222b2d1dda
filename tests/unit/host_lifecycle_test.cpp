/*
 * Runs a launched delegate on the simulated machine and checks two things: which input device is
 * the default while audio comes and goes, and when the virtual microphone gets set up. Audio is
 * played by stamping g_last_rx_packet and calling evaluateState, so no packet is sent. A set-up
 * answers later, through the dispatch queue, so the tests drain that queue before they read its
 * results. Where a test needs something to happen during a set-up, it holds the set-up first and
 * releases it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "delegate_fixture.h"
#include "host/receiver.h"

namespace kw {
namespace {

using platform::DefaultDevice;
using test::kBuiltInMic;
using test::kSpeakers;
using test::kVirtualMic;

// Far from zero, so a g_last_rx_packet of 0 reads as audio long gone and not as audio just
// received.
constexpr int64_t kNow = 1'700'000'000;

class HostLifecycleTest : public test::DelegateTest {
 protected:
  HostLifecycleTest() { machine->clock.now = kNow; }
  // Looks the entry up with find because operator[] would insert a device 0 and turn an unreadable
  // default into a readable one.
  std::optional<platform::AudioDeviceID> default_input() {
    auto& defaults = machine->audio.defaults;
    auto it = defaults.find(DefaultDevice::Input);
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  // Gives the last packet an age of zero, then has the delegate judge the new state at once
  // instead of waiting for a tick.
  void audio_arrives() {
    g_last_rx_packet = machine->clock.now.load();
    delegate.evaluateState();
  }
  // Moves the clock and leaves the packet stamp alone: after audio_arrives the last packet is 4
  // seconds old, which the delegate must take as stopped.
  void audio_stops() {
    machine->clock.now += 4;
    delegate.evaluateState();
  }
};

// Which input is the default while audio arrives and after it has stopped.
TEST_F(HostLifecycleTest, InputSwitching) {
  struct Case {
    const char* name;
    std::vector<sim::SimDevice> devices;
    std::optional<platform::AudioDeviceID> default_before;  // none: the read fails
    platform::AudioDeviceID while_arriving;
    // Expected flag during arrival. It stays false when the default was already 20, since there is
    // then no switch to undo.
    bool switched;
    platform::AudioDeviceID after;
    platform::AudioDeviceID saved_after;  // kept where nothing was restored
  };
  // In the first row the default goes from 10 to 20 on arrival and back to 10 after the stop,
  // which clears the saved id to 0. In the last row it goes from 30 to 20 and stays there, with 30
  // still saved.
  const Case cases[] = {
      {"a microphone comes back", {kBuiltInMic, kVirtualMic}, 10, 20, true, 10, 0},
      {"already the virtual mic", {kBuiltInMic, kVirtualMic}, 20, 20, false, 20, 0},
      {"unreadable default: nothing to restore", {kBuiltInMic, kVirtualMic}, std::nullopt, 20,
       true, 20, 0},
      {"no microphone: the virtual mic stays", {kVirtualMic, kSpeakers}, 30, 20, true, 20, 30},
  };
  // One launch serves the whole table, so each row has to reset the devices, the defaults and the
  // delegate's switching state itself.
  launch(kRoleHost);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine->audio.devices = c.devices;
    machine->audio.defaults.clear();
    if (c.default_before) machine->audio.defaults[DefaultDevice::Input] = *c.default_before;
    g_last_rx_packet = 0;
    delegate.hostInputCurrentlySwitched = false;
    delegate.savedPreviousHostInput = 0;

    audio_arrives();
    EXPECT_EQ(default_input(), c.while_arriving);
    EXPECT_EQ(delegate.hostInputCurrentlySwitched, c.switched);
    audio_stops();
    EXPECT_EQ(default_input(), c.after);
    EXPECT_FALSE(delegate.hostInputCurrentlySwitched);
    EXPECT_EQ(delegate.savedPreviousHostInput, c.saved_after);
  }
}

TEST_F(HostLifecycleTest, TurningTheSettingOffWhileSwitchedRestoresAtOnce) {
  machine->audio.devices = {kBuiltInMic, kVirtualMic};
  machine->audio.defaults[DefaultDevice::Input] = 10;
  launch(kRoleHost);
  audio_arrives();
  ASSERT_EQ(default_input(), 20u);

  // No evaluateState call follows, so the restored default checked next must come from the menu
  // action itself.
  delegate.autoSwitchHostInputItem->activate();
  EXPECT_EQ(default_input(), 10u);
  EXPECT_FALSE(delegate.autoSwitchHostInputItem->checked());
  EXPECT_EQ(std::get<bool>(machine->settings.values["AutoSwitchHostInput"]), false);
  audio_arrives();
  EXPECT_EQ(default_input(), 10u) << "off: audio no longer switches";
}

TEST_F(HostLifecycleTest, VirtualMicSetUpRunsOnceAndAttachesThePlayback) {
  machine->audio.devices = {kBuiltInMic, kSpeakers};
  launch(kRoleHost);
  ASSERT_FALSE(delegate.installDriverItem->hidden());
  // The hold comes before the first activation so that the second one surely finds a set-up
  // running. Without it the first could finish early, and the count of one install would prove
  // nothing.
  machine->virtual_mic_setup.device = kVirtualMic;
  machine->virtual_mic_setup.hold();
  delegate.installDriverItem->activate();
  delegate.installDriverItem->activate();  // while the first runs: ignored
  machine->virtual_mic_setup.release();
  machine->dispatch.drain_for(std::chrono::seconds(5));

  auto entries = machine->journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "virtual_mic.install"), 1);
  EXPECT_TRUE(delegate.hostOutputQueue);
  EXPECT_EQ(machine->audio.last_output->device_uid(), "bh-uid");
  EXPECT_TRUE(delegate.installDriverItem->hidden());
  EXPECT_EQ(headline(), "Host Companion: Ready on the Local Network (Audio + Clipboard)");
}

TEST_F(HostLifecycleTest, AFailedSetUpSaysWhyAndCanBeTriedAgain) {
  machine->audio.devices = {kBuiltInMic, kSpeakers};
  launch(kRoleHost);
  // The text set here must reappear word for word at the end of the headline. The row stays
  // visible, which is what lets the same item be activated again below.
  machine->virtual_mic_setup.failure = "no sound server";
  delegate.installDriverItem->activate();
  machine->dispatch.drain_for(std::chrono::seconds(5));
  EXPECT_EQ(headline(), "Virtual Mic Setup Failed: no sound server");
  EXPECT_FALSE(delegate.installDriverItem->hidden());
  EXPECT_FALSE(delegate.hostOutputQueue);

  machine->virtual_mic_setup.failure.reset();
  machine->virtual_mic_setup.device = kVirtualMic;
  delegate.installDriverItem->activate();
  machine->dispatch.drain_for(std::chrono::seconds(5));
  EXPECT_TRUE(delegate.hostOutputQueue);
}

// A headless Host (a user service) may start before the sound server: it makes the
// virtual microphone once a server answers, once for each server, and a set-up that
// failed is not repeated every second.
TEST_F(HostLifecycleTest, AHeadlessHostMakesTheVirtualMicOnceEachSoundServerAnswers) {
  // Drains before counting, so an install still under way is included. The count runs from the
  // start of the journal, hence the expected 0, 1, 2 and 2.
  auto installs = [&] {
    machine->dispatch.drain_for(std::chrono::seconds(5));
    auto entries = machine->journal.entries();
    return std::count(entries.begin(), entries.end(), "virtual_mic.install");
  };
  machine->ui.menu_offered = false;
  machine->audio.devices = {kBuiltInMic, kSpeakers};
  machine->audio.fail_device_list = true;
  machine->virtual_mic_setup.failure = "cannot write the configuration";
  delegate.launchHeadlessHost();
  delegate.tickSecond();
  EXPECT_EQ(installs(), 0) << "no sound server yet";

  machine->audio.fail_device_list = false;
  // The first tick finds the server answering and tries the set-up, which fails. The second shows
  // that the failure is not retried while the same server stays up.
  delegate.tickSecond();
  delegate.tickSecond();
  EXPECT_EQ(installs(), 1) << "once the server answers, and a failure once";

  // One tick with the device list failing marks the server as gone. Without this tick the next
  // success would count as the same server, and no second install would follow.
  machine->audio.fail_device_list = true;
  delegate.tickSecond();
  machine->audio.fail_device_list = false;
  machine->virtual_mic_setup.failure.reset();
  machine->virtual_mic_setup.device = kVirtualMic;
  // Held until the tick is done: the sim's device table is read by the main thread
  // only after the set-up's answer arrived there.
  machine->virtual_mic_setup.hold();
  delegate.tickSecond();
  machine->virtual_mic_setup.release();
  EXPECT_EQ(installs(), 2) << "again for a server that came back";
  EXPECT_TRUE(delegate.hostOutputQueue);
  // The server has not gone away since the last install, so another tick must leave the count at
  // 2.
  delegate.tickSecond();
  EXPECT_EQ(installs(), 2);
}

TEST_F(HostLifecycleTest, ASenderGetsNoPlaybackFromASetUpThatEndsLate) {
  machine->audio.devices = {kBuiltInMic, kSpeakers};
  launch(kRoleHost);
  machine->virtual_mic_setup.device = kVirtualMic;
  machine->virtual_mic_setup.hold();
  delegate.installDriverItem->activate();
  // The role changes while the set-up is held, so its success arrives when the delegate is already
  // a Sender. The answer has to be checked against the current role, or a playback queue would
  // appear here.
  delegate.senderRoleItem->activate();
  machine->virtual_mic_setup.release();
  machine->dispatch.drain_for(std::chrono::seconds(5));
  EXPECT_FALSE(delegate.hostOutputQueue);
}

}  // namespace
}  // namespace kw
