/*
 * Runs the delegate through its start and its end on a simulated machine and checks what it reads,
 * what it keeps and in which order it acts. Settings and devices are put into the machine first,
 * then applicationDidFinishLaunching is called, and the delegate's fields, the process-wide sender
 * state and the machine's journal are compared. Each start is matched by applicationWillTerminate,
 * called by the test or by the fixture, and a second call must do no harm. The comparison of whole
 * journals makes any added, missing or moved step a failure.
 */
#include <gtest/gtest.h>

#include "app/kestrowin_delegate.h"
#include "sender/capture_queue.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using sim::SimDevice;
using sim::SimSettings;

// The ids 10 and 20 of these two devices come back in the journals below, as
// audio.default_input=10 and audio.default_input=20.
const SimDevice kBuiltInMic{10, "MacBook Microphone", "mic-uid", 0, std::vector<uint32_t>{1},
                            std::vector<uint32_t>{}};
const SimDevice kVirtualMic{20, "BlackHole 2ch", "bh-uid", platform::kTransportVirtual,
                            std::vector<uint32_t>{2}, std::vector<uint32_t>{2}};

// The Host's services on ports of their own, so tests never meet a running Host.
void use_free_ports(KestrowinDelegate& d) {
  // The ports must be set before the delegate starts, since its services open on them during
  // start-up.
  d.hostAudioPort = test::free_udp_port();
  d.hostBridgePort = test::free_tcp_port();
}

// The base class is built first, so the machine is installed before the delegate exists. On the
// way out the destructor body runs while the machine still lives, then the delegate goes, then the
// machine. Tests that have already terminated the delegate get a second call here.
class StartupTest : public test::SimTest {
 protected:
  StartupTest() { use_free_ports(delegate); }
  ~StartupTest() override { delegate.applicationWillTerminate(); }
  KestrowinDelegate delegate;
};

TEST_F(StartupTest, SettingsDefaultsAndStoredValues) {
  struct Case {
    const char* name;
    std::vector<SimDevice> devices;
    std::map<std::string, SimSettings::Value, std::less<>> stored;
    int64_t role;
    bool auto_switch, prevent_sleep, auto_sync;
    int64_t trigger, gain_preset;
    float gain;
  };
  // The gain rows show the difference between the stored preset and the gain in force: preset 2
  // gives 2.0, while preset 5 is kept as 5 but gives 1.0. Role 7 counts as no role, and with no
  // device at all the choice falls to Host, 1; role -1 with a microphone falls to Sender, 0.
  const Case cases[] = {
      {"fresh, no microphone: Host", {kVirtualMic}, {}, 1, true, true, false, 0, 0, 1.0f},
      {"fresh, with microphone: Sender", {kBuiltInMic}, {}, 0, true, true, false, 0, 0, 1.0f},
      {"stored values win",
       {kBuiltInMic},
       {{"KestrowinRole", int64_t(1)},
        {"AutoSwitchHostInput", false},
        {"PreventHostSleep", false},
        {"AutoSyncClipboard", true},
        {"SenderTriggerMode", int64_t(2)},
        {"SenderMicGainPreset", int64_t(2)}},
       1, false, false, true, 2, 2, 2.0f},
      {"out-of-range trigger and gain are kept; an unknown role counts as none",
       {},
       {{"KestrowinRole", int64_t(7)}, {"SenderTriggerMode", int64_t(9)},
        {"SenderMicGainPreset", int64_t(5)}},
       1, true, true, false, 9, 5, 1.0f},
      {"an unknown role on a machine with a microphone: Sender",
       {kBuiltInMic},
       {{"KestrowinRole", int64_t(-1)}},
       0, true, true, false, 0, 0, 1.0f},
  };
  for (const auto& c : cases) {
    // Each case gets its own machine, installed over the fixture's, and a delegate declared after
    // it, so the delegate is destroyed first.
    sim::SimMachine m;
    m.audio.devices = c.devices;
    m.settings.values = c.stored;
    m.install();
    KestrowinDelegate d;
    use_free_ports(d);
    // Set beforehand, so that the check below proves start-up clears it and does not just find the
    // initial value.
    d.muted = true;
    d.applicationDidFinishLaunching();
    EXPECT_FALSE(d.muted) << c.name << ": every start begins unmuted";
    EXPECT_EQ(d.role, c.role) << c.name;
    EXPECT_EQ(d.autoSwitchHostInput, c.auto_switch) << c.name;
    EXPECT_EQ(d.preventHostSleep, c.prevent_sleep) << c.name;
    EXPECT_EQ(d.autoSyncClipboard, c.auto_sync) << c.name;
    EXPECT_EQ(d.triggerMode, c.trigger) << c.name;
    EXPECT_EQ(d.micGainPreset, c.gain_preset) << c.name;
    EXPECT_EQ(g_mic_gain.load(), c.gain) << c.name;
    EXPECT_EQ(m.settings.values.count("KestrowinRole"), c.stored.count("KestrowinRole"))
        << c.name << ": a default role is never stored";
    d.applicationWillTerminate();
  }
  // The last case's machine has gone out of scope, so the fixture's own is installed again. The
  // fixture's destructor still terminates its delegate against it.
  machine->install();
}

TEST_F(StartupTest, StoredManualAddressBecomesTheDestination) {
  machine->audio.devices = {kBuiltInMic};
  machine->settings.values = {{"ManualHostIP", std::string("127.0.0.1")},
                              {"SelectedInputMicUID", std::string("mic-uid")}};
  // Something is copied before the start, so that the count compared below is not merely that of
  // an untouched pasteboard.
  machine->pasteboard.put_string("already there");
  delegate.applicationDidFinishLaunching();
  DestinationCopy to = copy_destination();
  EXPECT_TRUE(to.has_dest);
  // Address and port are held in network byte order, so both are turned round before they are
  // compared.
  EXPECT_EQ(ntohl(to.dest.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(to.dest.sin_port), 18995);
  EXPECT_EQ(delegate.selectedHostDisplay, "Manual (127.0.0.1)");
  EXPECT_EQ(delegate.selectedInputMicUID, "mic-uid");
  // Equal counts mean that text copied before the start is taken as already seen and is not sent
  // as a fresh copy.
  EXPECT_EQ(delegate.lastSyncedPasteboardCount, machine->pasteboard.change_count());
  EXPECT_GE(g_tx_sock.load(), 0);
}

TEST_F(StartupTest, EmptyOrUnresolvableManualAddressSetsNoDestination) {
  // Names under .invalid are reserved and never resolve, so the second value fails on any network.
  for (const char* stored : {"", "no-such-host.invalid"}) {
    machine->settings.values = {{"ManualHostIP", std::string(stored)}};
    KestrowinDelegate d;
    use_free_ports(d);
    d.applicationDidFinishLaunching();
    EXPECT_FALSE(g_tx_has_dest) << stored;
    EXPECT_FALSE(d.selectedHostDisplay) << stored;
    d.applicationWillTerminate();
  }
}

TEST_F(StartupTest, StartsUpInOrder) {
  machine->audio.devices = {kVirtualMic};
  machine->settings.values = {{"KestrowinRole", int64_t(1)}};
  delegate.applicationDidFinishLaunching();
  // The settings are all but one read before the status item is made, so the menu can show them
  // from the first moment. AllowedPeers is read just before the service is published, and the
  // timer comes last, when everything a tick might look at is in place.
  const std::vector<std::string> expected = {
      "ui.main_menu",
      "settings.read KestrowinRole",
      "settings.read AutoSwitchHostInput",
      "settings.read PreventHostSleep",
      "settings.read AutoSyncClipboard",
      "settings.read SenderTriggerMode",
      "settings.read SenderMicGainPreset",
      "settings.read SelectedInputMicUID",
      "settings.read ManualHostIP",
      "ui.status_item",
      "power.create",  // the keep-awake setting is on when never stored
      "settings.read AllowedPeers",
      "dnssd.publish",
      "audio.output_queue.new",
      "audio.output_queue.start",
      "audio.output_queue.pause",  // until audio arrives
      "audio.default_input=20",  // no physical microphone: the virtual one stays the input
      "dispatch.timer",
  };
  EXPECT_EQ(machine->journal.entries(), expected);
  // The notice handler and the timer period leave no detail in the journal, so they are checked on
  // the machine itself.
  EXPECT_EQ(machine->workspace.handlers.size(), 1u);
  EXPECT_EQ(machine->dispatch.timer_period, 1.0);
  EXPECT_FALSE(delegate.muted);

  const auto& main_menu = machine->ui.main_menu;
  ASSERT_TRUE(main_menu);
  EXPECT_EQ(main_menu->title(), "MainMenu");
  ASSERT_EQ(main_menu->items().size(), 2u);
  const auto& edit = main_menu->items()[1]->submenu()->items();
  std::vector<std::string> edit_keys;
  // A separator is written as a dash, so its place among the keys is compared too.
  for (const auto& item : edit) edit_keys.push_back(item->is_separator() ? "-" : item->key());
  EXPECT_EQ(edit_keys, (std::vector<std::string>{"z", "Z", "-", "x", "c", "v", "a"}));
  EXPECT_EQ(main_menu->items()[0]->submenu()->items()[0]->action(), "terminate:");
}

TEST_F(StartupTest, FirstTickComesOneSecondAfterStartUp) {
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(delegate.tickCounter, 0);
  machine->dispatch.fire_timer();
  EXPECT_EQ(delegate.tickCounter, 1);
}

TEST_F(StartupTest, TerminatesInOrder) {
  machine->audio.devices = {kBuiltInMic, kVirtualMic};
  machine->settings.values = {{"KestrowinRole", int64_t(1)}};
  delegate.applicationDidFinishLaunching();
  // A Host does not capture by itself. The sender queue, the display, the assertion and the
  // switched input are set up by hand, so that one shutdown has something of each kind to undo.
  delegate.startSenderQueue();
  delegate.activeVirtualDisplay = machine->virtual_displays.create({});
  delegate.sleepAssertionID = *machine->power.create_assertion("t", "n");
  delegate.hasSleepAssertion = true;
  delegate.hostInputCurrentlySwitched = true;
  // This is the id of the built-in microphone, and the expected journal has it as
  // audio.default_input=10.
  delegate.savedPreviousHostInput = 10;
  machine->journal.clear();

  delegate.applicationWillTerminate();
  // Capture is stopped and disposed before the default input is put back, and the service is
  // withdrawn before the output queue that plays its audio is stopped.
  const std::vector<std::string> expected = {
      "vdisplay.remove",          "power.release",
      "audio.input_queue.stop",   "audio.input_queue.dispose",
      "audio.default_input=10",   "dnssd.unpublish",
      "audio.output_queue.stop",  "audio.output_queue.dispose",
  };
  EXPECT_EQ(machine->journal.entries(), expected);
  EXPECT_FALSE(delegate.hasSleepAssertion);
  EXPECT_FALSE(delegate.activeVirtualDisplay);
  EXPECT_EQ(g_tx_sock.load(), -1);

  machine->journal.clear();
  // The fixture's destructor makes this same call, so finding nothing to stop has to be an
  // ordinary case. An empty journal shows that no resource is released twice.
  delegate.applicationWillTerminate();  // nothing left to stop
  EXPECT_TRUE(machine->journal.entries().empty());
}

}  // namespace
}  // namespace kw
