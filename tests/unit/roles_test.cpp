/*
 * Switches the delegate between the Sender and Host roles and checks what is stopped, started,
 * shown and stored, and in which order. The simulated machine writes each outside action to a
 * journal; a test launches, clears the journal, activates a role row and compares the entries that
 * follow. Other tests cover what makes a Sender stream: a remote viewer among the running
 * applications, a workspace notice, and the answer to the microphone request. Settings and devices
 * have to be in place before launch, and the fixture's constructor sets the common ones.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/remote_viewers.h"
#include "delegate_fixture.h"
#include "services/host_status.h"

namespace kw {
namespace {

using namespace std::chrono_literals;

class RolesTest : public test::DelegateTest {
 protected:
  // With trigger mode 1 (always stream) and a manual address, a launched Sender streams at once,
  // without a viewer or a discovered Host. Tests that need another mode overwrite the value before
  // they launch.
  RolesTest() {
    machine->audio.devices = {test::kBuiltInMic, test::kVirtualMic};
    machine->settings.values = {{"SenderTriggerMode", int64_t(1)},
                                {"ManualHostIP", std::string("127.0.0.1")}};
  }
  // The rows each role shows, by title, in menu order.
  std::vector<std::string> visible_rows() {
    std::vector<std::string> titles;
    // Separators and hidden rows are left out, so a row that a role wrongly hides or shows changes
    // the list.
    for (const auto& item : status().menu->items())
      if (!item->is_separator() && !item->hidden()) titles.push_back(item->title());
    return titles;
  }
};

TEST_F(RolesTest, SwitchingToHostWhileStreamingStopsCaptureFirst) {
  launch(kRoleSender);
  // The test is about leaving a running stream, so it stops here if none was started.
  ASSERT_TRUE(delegate.senderQueue);
  machine->journal.clear();
  delegate.hostRoleItem->activate();

  EXPECT_EQ(std::get<int64_t>(machine->settings.values["KestrowinRole"]), kRoleHost);
  // The order matters. The input queue is stopped and disposed before any Host service begins, so
  // the two roles never run side by side, and AllowedPeers is read before the service is
  // published, so the list is known before Senders can find this Host. The output queue is started
  // and then paused, as no audio has arrived yet.
  const std::vector<std::string> expected = {
      "settings.write KestrowinRole", "audio.input_queue.stop", "audio.input_queue.dispose",
      "power.create", "settings.read AllowedPeers", "dnssd.publish", "audio.output_queue.new",
      "audio.output_queue.start", "audio.output_queue.pause"};
  EXPECT_EQ(machine->journal.entries(), expected);
  EXPECT_FALSE(delegate.senderQueue);
  EXPECT_TRUE(delegate.hostRoleItem->checked());
  EXPECT_FALSE(delegate.senderRoleItem->checked());
  EXPECT_EQ(visible_rows(), (std::vector<std::string>{
                                "Host Companion: Ready on the Local Network (Audio + Clipboard)",
                                "48kHz Mic Level: [..........]",
                                "This Computer's Role",
                                "Sender (Laptop Mic + Clipboard -> Remote Host)",
                                "Host Receiver (Headless Computer)",
                                "Headless HiDPI Virtual Display (No Dummy Plug)",
                                "Auto-Select Virtual Mic While Streaming",
                                "Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)",
                                "Open Received Screenshots Folder (Kestrowin Drops)",
                                "Launch Kestrowin at Login",
                                "About Kestrowin v2.0",
                                "Quit Kestrowin"}))
      << "the driver row hides while the virtual microphone is there";
}

TEST_F(RolesTest, SwitchingToSenderRemovesTheDisplayAndStopsTheHost) {
  launch(kRoleHost);
  // The display, the preset and the published label are set by hand, so that the switch has all
  // three to undo.
  delegate.activeVirtualDisplay = machine->virtual_displays.create({});
  delegate.vdisplayPreset = 2;
  publish_host_vdisplay_label("1728x1117 HiDPI");
  machine->journal.clear();
  delegate.senderRoleItem->activate();

  EXPECT_EQ(std::get<int64_t>(machine->settings.values["KestrowinRole"]), kRoleSender);
  // Everything of the Host goes first: the published service, the output queue, the display and
  // the power assertion. Only then does the Sender begin to browse and to capture.
  const std::vector<std::string> expected = {
      "settings.write KestrowinRole", "dnssd.unpublish", "audio.output_queue.stop",
      "audio.output_queue.dispose", "vdisplay.remove", "power.release",
      "dnssd.browse _kestrowin._udp. local.", "audio.input_queue.new", "audio.input_queue.start"};
  EXPECT_EQ(machine->journal.entries(), expected);
  EXPECT_EQ(delegate.vdisplayPreset, 0);
  // The status snapshot is separate from the delegate's own fields, so it is checked as well; a
  // stale label would go on reporting a display that is gone.
  EXPECT_EQ(host_status_snapshot().vdisplay_label, "Off");
  EXPECT_FALSE(host_status_snapshot().sleep_guard_active);
  EXPECT_TRUE(machine->power.held.empty());
  EXPECT_FALSE(delegate.triggerAlwaysItem->hidden());
  EXPECT_TRUE(delegate.vdisplayMenuRoot->hidden());
  EXPECT_EQ(headline(), "48kHz Streaming -> Manual (127.0.0.1)");
}

TEST_F(RolesTest, ChoosingTheRoleInForceRestartsItsServices) {
  launch(kRoleHost);
  machine->journal.clear();
  delegate.hostRoleItem->activate();
  // The audio and discovery services are stopped and started again, and AllowedPeers is read
  // afresh. No power entry appears, so the assertion taken at launch is neither released nor taken
  // a second time.
  const std::vector<std::string> expected = {
      "settings.write KestrowinRole", "dnssd.unpublish", "audio.output_queue.stop",
      "audio.output_queue.dispose", "settings.read AllowedPeers", "dnssd.publish",
      "audio.output_queue.new", "audio.output_queue.start", "audio.output_queue.pause"};
  EXPECT_EQ(machine->journal.entries(), expected);
}

TEST_F(RolesTest, ViewerIdentifiersMatchExactly) {
  launch(kRoleSender);
  struct Case {
    const char* name;
    // Each application is written as a terminated flag followed by an identifier that may be
    // absent. A terminated one does not count, and one without an identifier must not end the
    // search.
    std::vector<platform::RunningApplication> apps;
    bool viewer;
  };
  const Case cases[] = {
      {"nothing runs", {}, false},
      {"macOS screen sharing", {{false, "com.apple.ScreenSharing"}}, true},
      {"Remmina launched from its desktop file", {{false, "org.remmina.Remmina"}}, true},
      {"case differs", {{false, "com.teamviewer.teamviewer"}}, false},
      {"terminated viewer", {{true, "org.kde.krdc"}}, false},
      {"no identifier, then a viewer", {{false, std::nullopt}, {false, "xfreerdp"}}, true},
      {"a terminal", {{false, "org.gnome.Terminal"}}, false},
  };
  for (const auto& c : cases) {
    machine->workspace.apps = c.apps;
    EXPECT_EQ(delegate.isRemoteViewerOpen(), c.viewer) << c.name;
  }
  // Each listed identifier has to pass the lookup, so an entry added in a way the lookup cannot
  // find fails here.
  for (std::string_view id : kRemoteViewerBundleIDs) EXPECT_TRUE(is_remote_viewer(id)) << id;
}

TEST_F(RolesTest, ALaunchNoticeStartsAndStopsTheAutomaticStreamAtOnce) {
  // Replaces the fixture's mode 1 with 0, in which the stream depends on a viewer being open. None
  // runs at launch, so no queue exists yet.
  machine->settings.values["SenderTriggerMode"] = int64_t(0);
  launch(kRoleSender);
  EXPECT_FALSE(delegate.senderQueue);
  machine->workspace.apps = {{false, "org.kde.krdc"}};
  // No timer tick is fired in this test, so the queue can only come from the notice itself.
  machine->workspace.notify();
  EXPECT_TRUE(delegate.senderQueue);
  EXPECT_EQ(headline(), "48kHz Streaming -> Manual (127.0.0.1)");
  machine->workspace.apps.clear();
  machine->workspace.notify();
  EXPECT_FALSE(delegate.senderQueue);
}

TEST_F(RolesTest, AnUnaskedSenderAsksOnceAndLooksAgainWhenAnswered) {
  machine->mic_permission.authorization = platform::MicAuthorization::NotDetermined;
  launch(kRoleSender);
  // The simulated machine keeps the callback of the request, and the test decides when it is
  // answered.
  ASSERT_EQ(machine->mic_permission.pending.size(), 1u);
  EXPECT_EQ(headline(), "Allow Microphone in System Settings > Privacy");
  machine->mic_permission.authorization = platform::MicAuthorization::Authorized;
  // The join makes sure the callback has returned before the queue is drained. It must only post
  // its work: the drain then finds exactly one item and runs it on the test's own thread.
  std::thread([&] { machine->mic_permission.pending[0](true); }).join();  // any thread
  EXPECT_EQ(machine->dispatch.drain(), 1);
  EXPECT_EQ(headline(), "48kHz Streaming -> Manual (127.0.0.1)");

  // The answered request stays in the pending list, so a size of 1 below means that no second one
  // was added.
  machine->mic_permission.authorization = platform::MicAuthorization::Denied;
  delegate.senderRoleItem->activate();
  EXPECT_EQ(machine->mic_permission.pending.size(), 1u) << "a refusal is not asked again";
}

}  // namespace
}  // namespace kw
