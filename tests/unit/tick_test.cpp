/*
 * Calls the one-second tick by hand and checks its effects: status queries, the prompt report, the
 * meter line, push-to-talk and the pushing of copied text. Some steps run on every second tick, so
 * the number of ticks before a check matters. Background work is started by a tick and its result
 * awaited with drain_for, after which the delegate's state can be read. The far end is a real
 * loopback socket, either a listener that answers on command or the bridge server with an
 * in-memory clipboard. Peaks, bridge flags and that clipboard are global, not part of the fixture.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include "app/tick.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "delegate_fixture.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/capture_queue.h"
#include "services/host_status.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
// A fixed start for the fake clock, so that ages such as kNow - 4 are exact.
constexpr int64_t kNow = 1'700'000'000;

TEST(Meter, BarsRoundHalfAwayFromZero) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "[..........]"},  {0.05f * kMeterGain, "[|||.......]"},
      {0.049f, "[..........]"}, {0.05f, "[|.........]"},
      {0.95f, "[||||||||||]"}, {1.0f / 6 * kMeterGain, "[||||||||||]"},
      {3.0f, "[||||||||||]"},
  };
  // The opening bracket belongs to the caller's prefix; meter_text adds the cells and the closing
  // one, so bar + 1 skips the first character.
  for (auto [level, bar] : cases)
    EXPECT_EQ(meter_text("P: ", level), std::string("P: ") + (bar + 1)) << level;
}

TEST(AutoPushLength, CountsUtf16CodeUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  // Seven bytes of UTF-8 but five units; the euro sign below takes three bytes and one unit.
  EXPECT_EQ(utf16_length("Grüße"), 5u);
  EXPECT_EQ(utf16_length("€"), 1u);
  EXPECT_EQ(utf16_length("😀x"), 3u);  // a pair, then one
}

// A listener that counts the status queries the Sender opens and answers only when
// told to.
class SilentHost {
 public:
  SilentHost() : fd_(test::listen_on_loopback(8, port)) {}
  ~SilentHost() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  // Connections that arrived within the wait.
  int accept_for(std::chrono::milliseconds wait) {
    int n = 0;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, int(wait.count())) > 0) {
      // Kept open and unanswered, so that the Sender goes on waiting until hang_up or answer.
      accepted_.push_back(accept(fd_, nullptr, nullptr));
      ++n;
      // The full wait is for the first connection. After it, 50 ms without another ends the count,
      // so a success returns early and a second query close behind is still noticed.
      wait = 50ms;
    }
    return n;
  }
  void hang_up() {
    for (int c : accepted_) close(c);
    accepted_.clear();
  }
  // Answers each accepted status request with status 1 and an empty object.
  void answer() {
    for (int c : accepted_) {
      BridgeHeaderBytes request;
      // The request is read before replying: closing a TCP socket with unread bytes can reset the
      // connection and lose the reply.
      if (read_full_bytes(c, request.data(), request.size())) {
        // The length 2 has to match the two bytes of the empty object written below.
        auto reply = encode_bridge_header(kBridgeOpStatus, kBridgeStatusOk, 2);
        write_full_bytes(c, reply.data(), reply.size());
        write_full_bytes(c, "{}", 2);
      }
    }
    hang_up();
  }
  // Has to stay declared before fd_. Members are initialised in that order, so the listen call
  // fills in the port after this zero; the other way round the zero would overwrite it.
  uint16_t port = 0;

 private:
  int fd_;
  std::vector<int> accepted_;
};

class TickTest : public test::DelegateTest {};

TEST_F(TickTest, StatusQueriesEverySecondTickAndNeverTwoAtOnce) {
  SilentHost host;
  delegate.hostBridgePort = host.port;
  machine->settings.values["ManualHostIP"] = std::string("127.0.0.1");
  launch(kRoleSender);
  delegate.tickSecond();
  EXPECT_EQ(host.accept_for(150ms), 0) << "not on the first tick";
  delegate.tickSecond();
  EXPECT_EQ(host.accept_for(1000ms), 1) << "on the second";
  delegate.tickSecond();
  delegate.tickSecond();
  EXPECT_EQ(host.accept_for(150ms), 0) << "the first is still waiting for its answer";

  // Planted so that the clearing can be seen; the field could otherwise have been empty all along.
  delegate.remoteModalOwner = "stale";
  host.hang_up();
  EXPECT_EQ(machine->dispatch.drain_for(5000ms), 1);
  EXPECT_FALSE(delegate.remoteModalOwner) << "a failed query clears the report";
  EXPECT_FALSE(delegate.statusQueryInFlight);
  delegate.tickSecond();
  delegate.tickSecond();
  EXPECT_EQ(host.accept_for(1000ms), 1);
  // Ends the last query too, so that it is not left waiting when the case is over.
  host.hang_up();
  machine->dispatch.drain_for(5000ms);
}

// Streaming to a Host whose status queries fail: after 5 s from the first failed
// one the headline says so, until the Host answers again.
TEST_F(TickTest, AStreamingHostThatStopsAnsweringIsShownAsSuch) {
  SilentHost host;
  delegate.hostBridgePort = host.port;
  machine->clock.now = kNow;
  machine->settings.values = {{"SenderTriggerMode", int64_t(1)},
                              {"ManualHostIP", std::string("127.0.0.1")}};
  launch(kRoleSender);
  const std::string streaming = "48kHz Streaming -> Manual (127.0.0.1)";
  // Two ticks a query; the host hangs up on each (a failed exchange).
  auto query = [&](int64_t at, bool answered) {
    // The clock stands still within a query, so the query and its result fall in the same second.
    machine->clock.now = at;
    delegate.tickSecond();
    delegate.tickSecond();
    ASSERT_EQ(host.accept_for(1000ms), 1);
    if (answered) {
      host.answer();
    } else {
      host.hang_up();
    }
    ASSERT_EQ(machine->dispatch.drain_for(5000ms), 1);
  };
  // The first failure starts the count. At 4 s the headline is unchanged, at 5 s the note appears,
  // and the answer at 7 s resets the count, so the failure at 9 s is again the first.
  query(kNow, false);
  EXPECT_EQ(headline(), streaming);
  query(kNow + 4, false);
  EXPECT_EQ(headline(), streaming) << "4 s of failures";
  query(kNow + 5, false);
  EXPECT_EQ(headline(), streaming + " (Host Not Answering)");
  query(kNow + 7, true);
  EXPECT_EQ(headline(), streaming) << "it answers again";
  query(kNow + 9, false);
  EXPECT_EQ(headline(), streaming) << "the count starts anew";
}

TEST_F(TickTest, NoDestinationNoQuery) {
  launch(kRoleSender);
  delegate.tickSecond();
  // The second tick is the one that would start a query; with no address known the flag has to
  // stay down.
  delegate.tickSecond();
  EXPECT_FALSE(delegate.statusQueryInFlight);
}

TEST_F(TickTest, APromptIsReportedAtTheSecondConsecutiveScan) {
  platform::WindowInfo agent{"SecurityAgent", 1.0, 0, 400.0, 300.0};
  machine->audio.devices = {test::kVirtualMic};
  launch(kRoleHost);
  machine->windows.windows = std::vector{agent};
  delegate.tickSecond();  // 1: no scan
  delegate.tickSecond();  // 2: first hit
  EXPECT_FALSE(delegate.remoteModalOwner);
  EXPECT_EQ(host_status_snapshot().modal_owner, "");
  delegate.tickSecond();
  delegate.tickSecond();  // 4: second hit
  const std::string label = "Keychain / Admin Auth (SecurityAgent)";
  EXPECT_EQ(delegate.remoteModalOwner, label);
  EXPECT_EQ(host_status_snapshot().modal_owner, label);
  EXPECT_FALSE(delegate.watchdogAlertItem->hidden());
  EXPECT_EQ(delegate.watchdogAlertItem->title(), "Host Waiting on Prompt: " + label);

  machine->windows.windows = std::nullopt;  // an unreadable list is no prompt
  // Two ticks, one scan, are enough to clear the report, while making it took two scans and four
  // ticks.
  delegate.tickSecond();
  delegate.tickSecond();
  EXPECT_FALSE(delegate.remoteModalOwner);
  EXPECT_EQ(host_status_snapshot().modal_owner, "");
  EXPECT_TRUE(delegate.watchdogAlertItem->hidden());
}

TEST_F(TickTest, MeterLineInEachRole) {
  machine->clock.now = kNow;
  machine->audio.devices = {test::kVirtualMic};
  launch(kRoleSender);
  // The raw peak is multiplied by kMeterGain before it is drawn, which gives the three cells also
  // expected in the Meter test.
  g_input_peak = 0.05f;
  delegate.tickSecond();
  EXPECT_EQ(delegate.meterItem->title(), "48kHz Mic Input: [|||.......]");

  delegate.switchToHostRole(*delegate.hostRoleItem);
  g_rx_peak = 0.5f;
  // A last packet 4 s old counts as silence, so the bar is empty in spite of the peak; at 3 s the
  // peak still shows.
  g_last_rx_packet = kNow - 4;
  delegate.tickSecond();
  EXPECT_EQ(delegate.meterItem->title(), "Incoming 48kHz Audio: [..........]");
  g_last_rx_packet = kNow - 3;
  // Set again, so that this tick sees 0.5 whatever the one before left there.
  g_rx_peak = 0.5f;
  delegate.tickSecond();
  EXPECT_EQ(delegate.meterItem->title(), "Incoming 48kHz Audio: [||||||||||]");
}

TEST_F(TickTest, PushToTalkFollowsAltAtTheNextTick) {
  machine->settings.values = {{"SenderTriggerMode", int64_t(2)},
                              {"ManualHostIP", std::string("127.0.0.1")}};
  launch(kRoleSender);
  // The additional bit shows that the Alt bit is tested by itself and not the whole value
  // compared.
  machine->keys.flags = platform::kModifierFlagAlternate | 0x100;
  delegate.tickSecond();
  EXPECT_TRUE(delegate.senderQueue);
  machine->keys.flags = platform::kModifierCommand;
  delegate.tickSecond();
  EXPECT_FALSE(delegate.senderQueue);
}

// The Sender pushes to a real bridge server in its in-memory mode.
class AutoPushTest : public test::DelegateTest {
 protected:
  AutoPushTest() {
    machine->settings.values = {{"SenderTriggerMode", int64_t(1)},
                                {"AutoSyncClipboard", true},
                                {"ManualHostIP", std::string("127.0.0.1")}};
    launch(kRoleSender);  // a Sender stops any bridge of this process: start it after
    g_bridge_test_in_memory = true;
    g_bridge_running = true;
    server = std::thread(host_bridge_tcp_thread, &delegate.hostBridgePort);
    close(test::connect_to(delegate.hostBridgePort));  // listening by now
  }
  ~AutoPushTest() override {
    // Lowered before the join so that the server thread can end. The join itself is required:
    // destroying a std::thread that is still joinable terminates the program.
    g_bridge_running = false;
    server.join();
  }
  std::string host_clipboard() {
    MutexLock lock(g_bridge_test_clipboard_lock);
    return g_bridge_test_clipboard;
  }
  // Ticks once (an odd tick: no status query); when that sent something, waits
  // for the answer to come back.
  bool tick_sends() {
    int before = machine->dispatch.background_tasks;
    // Makes this tick number 1 each time. A status query would also raise the task count and be
    // mistaken for a push.
    delegate.tickCounter = 0;
    delegate.tickSecond();
    if (machine->dispatch.background_tasks == before) return false;
    return machine->dispatch.drain_for(5000ms) > 0;
  }
  std::thread server;
};

TEST_F(AutoPushTest, NewCopiesAreSentWhileStreaming) {
  ASSERT_TRUE(delegate.senderQueue);
  EXPECT_FALSE(tick_sends()) << "text from before the start is not pushed";

  machine->pasteboard.put_string("first");
  EXPECT_TRUE(tick_sends());
  EXPECT_EQ(host_clipboard(), "first");
  EXPECT_EQ(headline(), "Copied text sent to Remote Host clipboard");

  machine->pasteboard.put_string("first");  // the same text copied again
  {
    // The lock has its own scope because the server needs it to store the next push. With the
    // clipboard emptied, "first" can only come back through a second push: a new copy counts even
    // when its text is the same.
    MutexLock lock(g_bridge_test_clipboard_lock);
    g_bridge_test_clipboard.clear();
  }
  EXPECT_TRUE(tick_sends());
  EXPECT_EQ(host_clipboard(), "first");

  machine->pasteboard.put_data(platform::PasteboardType::Png, {0x89, 'P', 'N', 'G'});
  int64_t image_count = machine->pasteboard.change_count();
  EXPECT_FALSE(tick_sends()) << "an image is not text";
  // The image is marked as seen although it was not sent, so later ticks need not look at it
  // again.
  EXPECT_EQ(delegate.lastSyncedPasteboardCount, image_count);

  machine->pasteboard.put_string(std::string(kAutoPushMaxUnits + 1, 'x'));
  EXPECT_FALSE(tick_sends()) << "too long";
}

TEST_F(AutoPushTest, NothingIsSentWhileNotStreaming) {
  delegate.toggleMute(*delegate.muteItem);
  ASSERT_FALSE(delegate.senderQueue);
  machine->pasteboard.put_string("while muted");
  // Unlike the image above, a copy made while muted is not marked as seen, which is what keeps it
  // due.
  int64_t before = delegate.lastSyncedPasteboardCount;
  EXPECT_FALSE(tick_sends());
  EXPECT_EQ(delegate.lastSyncedPasteboardCount, before);

  delegate.toggleMute(*delegate.muteItem);  // streaming again: the change is still due
  EXPECT_TRUE(tick_sends());
  EXPECT_EQ(host_clipboard(), "while muted");
}

}  // namespace
}  // namespace kw
