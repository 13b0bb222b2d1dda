/*
 * Checks what the delegate shows and does for a given state: status symbol, tooltip, headline,
 * capture and the Host's default input. The table test builds a simulated machine and a delegate
 * for each row, launches, sets the remaining state by hand, and calls evaluateState once more to
 * judge that call alone. The other tests use the fixture's delegate and move the clock, the sound
 * server or the port between evaluations. Push-to-talk and the time of the last audio packet are
 * process-wide variables, so they have to be reset between delegates.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "delegate_fixture.h"
#include "bridge/client.h"
#include "bridge/protocol.h"
#include "discovery/destination.h"
#include "eventually.h"
#include "host/receiver.h"
#include "app/tick.h"

namespace kw {
namespace {

using platform::MicAuthorization;
using test::kBuiltInMic;
using test::kVirtualMic;

constexpr int64_t kNow = 1'700'000'000;

// The defaults describe a permitted, unmuted Sender that always streams and has a destination,
// with both microphones present. A row names only what differs from that, plus what it expects.
struct Case {
  const char* name;
  int64_t role = kRoleSender;
  // 0 is automatic, 1 always and 2 push-to-talk; other values must not stream.
  int64_t trigger = 1;
  bool muted = false;
  MicAuthorization permission = MicAuthorization::Authorized;
  // What the Host is waiting on, or null for no prompt.
  const char* prompt = nullptr;
  bool toast = false;
  bool destination = true;
  bool viewer = false;
  bool ptt = false;
  int64_t last_datagram_age = -1;  // seconds; -1: none ever
  bool virtual_mic = true;
  bool physical_mic = true;
  bool auto_switch = true;
  int64_t preset = 0;
  bool terminal = false;  // the status reported on a terminal, no menu to click
  bool dns_sd_running = true;
  // Expected.
  const char* symbol;
  const char* tooltip;
  const char* headline;
  // Read from whether the delegate has a senderQueue after the evaluation.
  bool capturing = false;
  // Writes made by the evaluation under test, in order. Empty also asserts something: the input
  // must not be touched.
  std::vector<std::string> input_writes = {};
};

// Many rows set two conditions at once to fix which one wins. Missing permission beats muting, and
// muting beats the trigger. On a Host, a missing virtual microphone beats audio arriving right
// now, and a missing DNS-SD daemon beats the display preset in the headline. A prompt on the Host
// replaces symbol and tooltip but leaves the Sender's headline alone.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {.name = "not yet asked for the microphone beats everything",
       .permission = MicAuthorization::NotDetermined, .symbol = "exclamationmark.triangle.fill",
       .tooltip = "Kestrowin - Allow Microphone Permission",
       .headline = "Allow Microphone in System Settings > Privacy"},
      {.name = "denied", .muted = true, .permission = MicAuthorization::Denied,
       .symbol = "exclamationmark.triangle.fill",
       .tooltip = "Kestrowin - Allow Microphone Permission",
       .headline = "Allow Microphone in System Settings > Privacy"},
      {.name = "muted beats the trigger", .muted = true, .symbol = "mic.slash.fill",
       .tooltip = "Kestrowin - Microphone Muted", .headline = "Microphone Muted (Mic Closed)"},
      {.name = "always, with a destination", .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - 48kHz Streaming to Manual (127.0.0.1)",
       .headline = "48kHz Streaming -> Manual (127.0.0.1)", .capturing = true},
      {.name = "always, no destination yet", .destination = false,
       .symbol = "dot.radiowaves.left.and.right", .tooltip = "Kestrowin - Searching for Host",
       .headline = "Open Kestrowin in Host Mode on your remote computer"},
      {.name = "automatic, no viewer", .trigger = 0, .symbol = "mic.fill",
       .tooltip = "Kestrowin - Ready (Manual (127.0.0.1))",
       .headline = "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)"},
      {.name = "automatic, a viewer runs", .trigger = 0, .viewer = true,
       .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - 48kHz Streaming to Manual (127.0.0.1)",
       .headline = "48kHz Streaming -> Manual (127.0.0.1)", .capturing = true},
      {.name = "push-to-talk held", .trigger = 2, .ptt = true, .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - 48kHz Streaming to Manual (127.0.0.1)",
       .headline = "48kHz Streaming -> Manual (127.0.0.1)", .capturing = true},
      {.name = "push-to-talk released", .trigger = 2, .symbol = "mic.fill",
       .tooltip = "Kestrowin - Ready (Manual (127.0.0.1))",
       .headline = "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)"},
      {.name = "unknown trigger never streams", .trigger = 7, .viewer = true, .ptt = true,
       .symbol = "mic.fill", .tooltip = "Kestrowin - Ready (Manual (127.0.0.1))",
       .headline = "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)"},
      {.name = "streaming while the Host waits on a prompt", .prompt = "Keychain",
       .symbol = "exclamationmark.shield.fill", .tooltip = "Host Waiting on Prompt: Keychain",
       .headline = "48kHz Streaming -> Manual (127.0.0.1)", .capturing = true},
      {.name = "ready while the Host waits on a prompt", .trigger = 0, .prompt = "Keychain",
       .symbol = "exclamationmark.shield.fill", .tooltip = "Host Waiting on Prompt: Keychain",
       .headline = "Ready -> Manual (127.0.0.1) (Mic + Clipboard Bridge)"},
      {.name = "a toast keeps the headline", .toast = true, .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - 48kHz Streaming to Manual (127.0.0.1)", .headline = "toast!",
       .capturing = true},
      // Host.
      {.name = "host without the virtual microphone", .role = kRoleHost, .last_datagram_age = 0,
       .virtual_mic = false, .symbol = "exclamationmark.triangle.fill",
       .tooltip = "Kestrowin - Click to Setup Virtual Mic Driver",
       .headline = "Host Mode: Click '1-Click Setup Virtual Mic Driver'"},
      {.name = "headless host without the virtual microphone", .role = kRoleHost,
       .last_datagram_age = 0, .virtual_mic = false, .terminal = true,
       .symbol = "exclamationmark.triangle.fill",
       .tooltip = "Kestrowin - Click to Setup Virtual Mic Driver",
       .headline = "Host Mode: Virtual Mic Driver Missing (Made When a Sound Server Answers)"},
      {.name = "host, audio 3 s ago: receiving, input switched", .role = kRoleHost,
       .last_datagram_age = 3, .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - Receiving Live 48kHz Mic Audio",
       .headline = "Host Mode: Receiving Live 48kHz Studio Voice",
       .input_writes = {"audio.default_input=20"}},
      {.name = "host, audio 4 s ago: ready", .role = kRoleHost, .last_datagram_age = 4,
       .symbol = "mic.badge.plus", .tooltip = "Kestrowin - Host Companion Ready on the Local Network",
       .headline = "Host Companion: Ready on the Local Network (Audio + Clipboard)"},
      {.name = "host without a DNS-SD daemon", .role = kRoleHost, .preset = 3,
       .dns_sd_running = false, .symbol = "mic.badge.plus",
       .tooltip = "Kestrowin - Host Companion Ready by Address Only",
       .headline = "Host Companion: Ready by Address Only (Avahi Not Running)"},
      {.name = "host receiving without a DNS-SD daemon", .role = kRoleHost,
       .last_datagram_age = 0, .dns_sd_running = false, .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - Receiving Live 48kHz Mic Audio",
       .headline = "Host Mode: Receiving Live 48kHz Studio Voice",
       .input_writes = {"audio.default_input=20"}},
      {.name = "host receiving with switching off", .role = kRoleHost, .last_datagram_age = 0,
       .auto_switch = false, .symbol = "waveform.circle.fill",
       .tooltip = "Kestrowin - Receiving Live 48kHz Mic Audio",
       .headline = "Host Mode: Receiving Live 48kHz Studio Voice"},
      {.name = "host without a microphone keeps the virtual one as input", .role = kRoleHost,
       .physical_mic = false, .symbol = "mic.badge.plus",
       .tooltip = "Kestrowin - Host Companion Ready on the Local Network",
       .headline = "Host Companion: Ready on the Local Network (Audio + Clipboard)",
       .input_writes = {"audio.default_input=20"}},
      {.name = "host with a virtual display preset", .role = kRoleHost, .preset = 3,
       .symbol = "mic.badge.plus", .tooltip = "Kestrowin - Host Companion Ready on the Local Network",
       .headline = "Host Companion: 48kHz + HiDPI Display Active"},
  };
  return table;
}

class EvaluateStateTest : public test::DelegateTest {};

// Each row gets its own machine and delegate, so no state of one row can explain the result of
// another. The fixture's own pair stays idle meanwhile.
TEST_F(EvaluateStateTest, StatesAsATable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the delegate, so it is destroyed after it and the delegate never outlives
    // the machine it runs on.
    auto machine_for_case = std::make_unique<sim::SimMachine>();
    machine_for_case->install();
    // The process-wide variables survive a delegate, so a new machine alone would not give a clean
    // start.
    test::reset_process_state();
    auto& m = *machine_for_case;
    m.clock.now = kNow;
    m.audio.devices = {};
    if (c.physical_mic) m.audio.devices.push_back(kBuiltInMic);
    if (c.virtual_mic) m.audio.devices.push_back(kVirtualMic);
    // 10 is the id of the built-in microphone; 0 stands for no default input.
    m.audio.defaults[platform::DefaultDevice::Input] = c.physical_mic ? 10 : 0;
    // Settings, permission, running programs and the DNS-SD state have to be in place before
    // launch, which already reads the machine.
    m.settings.values = {{"KestrowinRole", c.role},
                         {"SenderTriggerMode", c.trigger},
                         {"AutoSwitchHostInput", c.auto_switch}};
    if (c.destination) m.settings.values["ManualHostIP"] = std::string("127.0.0.1");
    m.mic_permission.authorization = c.permission;
    if (c.viewer) m.workspace.apps = {{false, "org.kde.krdc"}};
    m.ui.menu_offered = !c.terminal;
    m.dns_sd.running = c.dns_sd_running;

    KestrowinDelegate d;
    // Free ports keep Host rows from colliding with a running program or with one another.
    d.hostAudioPort = test::free_udp_port();
    d.hostBridgePort = test::free_tcp_port();
    d.applicationDidFinishLaunching();
    // Launch has evaluated the state once already. What is set from here on changes the running
    // delegate, and the evaluateState call below must pick it up.
    d.muted = c.muted;
    if (c.prompt) d.remoteModalOwner = c.prompt;
    if (c.toast) {
      d.bridgeToastText = "toast!";
      // The window ends in the present second, and the toast must still hold then: the last second
      // belongs to it.
      d.bridgeToastUntil = kNow;
      d.headlineItem->set_title("toast!");
    }
    g_ptt_held = c.ptt;
    d.vdisplayPreset = c.preset;
    // 0 means that no packet ever came. An age of 3 gives 1,699,999,997, which still counts as
    // receiving; an age of 4 no longer does.
    g_last_rx_packet = c.last_datagram_age < 0 ? 0 : kNow - c.last_datagram_age;
    // Launch may already have moved the input to the virtual microphone, as on a Host without a
    // physical one. It is put back and the journal cleared, so that the writes compared below come
    // from the next evaluation.
    m.audio.defaults[platform::DefaultDevice::Input] = c.physical_mic ? 10 : 0;
    m.journal.clear();

    d.evaluateState();
    auto& item = static_cast<sim::SimStatusItem&>(*d.statusItem);
    EXPECT_EQ(item.image, c.symbol);
    EXPECT_EQ(item.tooltip, c.tooltip);
    EXPECT_EQ(d.headlineItem->title(), c.headline);
    EXPECT_EQ(d.senderQueue != nullptr, c.capturing);
    std::vector<std::string> writes;
    for (const auto& entry : m.journal.entries())
      if (entry.starts_with("audio.default_input=")) writes.push_back(entry);
    EXPECT_EQ(writes, c.input_writes);
    EXPECT_EQ(d.watchdogAlertItem->hidden(), c.prompt == nullptr);
    if (c.prompt) {
      EXPECT_EQ(d.watchdogAlertItem->title(), std::string("Host Waiting on Prompt: ") + c.prompt);
    }
    // The setup item is offered on a Host exactly when the virtual microphone is missing.
    if (c.role == kRoleHost) {
      EXPECT_EQ(d.installDriverItem->hidden(), c.virtual_mic);
    }
    // Stops the delegate while its machine is still installed; the push-to-talk flag is cleared
    // after that for the next row.
    d.applicationWillTerminate();
    g_ptt_held = false;
  }
  // The last row's machine is gone by now. The fixture's delegate is still to be terminated in the
  // destructor, and needs its own machine installed again.
  machine->install();
}

TEST_F(EvaluateStateTest, TriggerMarksFollowTheMode) {
  launch(kRoleSender);
  // 5 is no known mode, so none of the marks may be set.
  for (int64_t mode : {0, 1, 2, 5}) {
    delegate.triggerMode = mode;
    delegate.evaluateState();
    EXPECT_EQ(delegate.triggerAutoItem->checked(), mode == 0) << mode;
    EXPECT_EQ(delegate.triggerAlwaysItem->checked(), mode == 1) << mode;
    EXPECT_EQ(delegate.triggerPTTItem->checked(), mode == 2) << mode;
  }
}

// The input goes back to the microphone in use before, once audio has stopped.
TEST_F(EvaluateStateTest, HostInputSwitchesWhileAudioArrivesAndComesBack) {
  machine->audio.devices = {kBuiltInMic, kVirtualMic};
  machine->audio.defaults[platform::DefaultDevice::Input] = 10;
  machine->clock.now = kNow;
  launch(kRoleHost);
  // Set after launch, so that the switch is made by the evaluation below and not by the launch
  // itself.
  g_last_rx_packet = kNow;
  delegate.evaluateState();
  EXPECT_TRUE(delegate.hostInputCurrentlySwitched);
  // The id of the input in use before the switch is kept, as it is the one to return to.
  EXPECT_EQ(delegate.savedPreviousHostInput, 10u);
  EXPECT_EQ(machine->audio.defaults[platform::DefaultDevice::Input], 20u);
  machine->journal.clear();
  delegate.evaluateState();  // already switched: nothing written again
  EXPECT_TRUE(input_writes().empty());

  // Four seconds of silence is the first age that counts as stopped. The saved input 10 must come
  // back in the same evaluation that changes the headline.
  machine->clock.now = kNow + 4;
  delegate.evaluateState();
  EXPECT_FALSE(delegate.hostInputCurrentlySwitched);
  EXPECT_EQ(machine->audio.defaults[platform::DefaultDevice::Input], 10u);
  EXPECT_EQ(headline(), "Host Companion: Ready on the Local Network (Audio + Clipboard)");
}

TEST_F(EvaluateStateTest, AHostSaysWhenItsSoundServerIsMissing) {
  machine->audio.devices = {kVirtualMic};
  // The virtual microphone is on the machine, but the device list cannot be read. The message must
  // name the sound server and not a missing driver.
  machine->audio.fail_device_list = true;
  launch(kRoleHost);
  EXPECT_EQ(headline(), "Host Mode: No Sound Server (Start PulseAudio or PipeWire)");
  // Recovery needs no new launch: the next evaluation that can read the list is enough.
  machine->audio.fail_device_list = false;
  delegate.evaluateState();
  EXPECT_EQ(headline(), "Host Companion: Ready on the Local Network (Audio + Clipboard)");
}

TEST_F(EvaluateStateTest, AHostSaysWhenAnotherProgramHoldsItsPort) {
  machine->audio.devices = {kVirtualMic};
  uint16_t taken = 0;
  // Picks the port itself and returns it in taken, so the port is certain to be held before the
  // Host tries to open it.
  int holder = test::listen_on_loopback(1, taken);
  delegate.hostBridgePort = taken;
  launch(kRoleHost);
  const std::string busy = "Host Mode: TCP port " + std::to_string(taken) + " Taken by Another Program";
  // The failure may become known only some time after launch, so the state is evaluated again and
  // again until the headline names the port.
  EXPECT_TRUE(test::eventually([&] {
    delegate.evaluateState();
    return headline() == busy;
  })) << headline();

  // Must come before the restart below, or the Host would find the port held once more.
  close(holder);
  delegate.hostRoleItem->activate();  // the next start tries again and forgets the failure
  // Served: a status answer (a connection to a port nobody holds can meet itself,
  // and would echo the request, whose status is 0).
  EXPECT_TRUE(test::eventually([&] {
    // Starts as a failure, so an exchange that never gets an answer cannot pass for a served one.
    // Both the answer and the headline must be right in the same attempt.
    uint8_t status = kBridgeStatusFailed;
    bridge_exchange_with_addr(test::loopback(taken), taken, kBridgeOpStatus, {}, &status);
    delegate.evaluateState();
    return status == kBridgeStatusOk &&
           headline() == "Host Companion: Ready on the Local Network (Audio + Clipboard)";
  })) << headline();
}

TEST_F(EvaluateStateTest, AToastHoldsTheHeadlineForItsWindowOnly) {
  machine->clock.now = kNow;
  launch(kRoleSender);
  // Shown at kNow: four seconds later the text still stands, and at five the evaluation puts back
  // the headline of a Sender without a destination.
  delegate.showBridgeToast("Copied text sent to Remote Host clipboard");
  machine->clock.now = kNow + 4;
  delegate.evaluateState();
  EXPECT_EQ(headline(), "Copied text sent to Remote Host clipboard");
  machine->clock.now = kNow + 5;
  delegate.evaluateState();
  EXPECT_EQ(headline(), "Open Kestrowin in Host Mode on your remote computer");
}

}  // namespace
}  // namespace kw
