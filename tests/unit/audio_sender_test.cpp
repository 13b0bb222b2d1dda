/*
 * Feeds audio frames to a simulated input queue and checks what the capture callback does with
 * them. The datagrams it sends are read back from a loopback socket, while the level meter and the
 * sequence count are read from globals. A test that expects a datagram must set the destination
 * before it delivers a frame, because the callback sends nothing without one. The gain table at
 * the end calls the scaling functions directly and needs no queue.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "app/kestrowin_delegate.h"
#include "sender/capture_queue.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw {
namespace {

// The samples not given stay zero, so `frame_of({})` is a full frame of silence. Nothing checks
// the length of `head`, which must fit in kFrameBytes.
std::vector<uint8_t> frame_of(std::initializer_list<int16_t> head) {
  std::vector<uint8_t> bytes(kFrameBytes, 0);
  size_t i = 0;
  for (int16_t s : head) store_le16(bytes.data() + 2 * i++, s);
  return bytes;
}

// Captures through a sim input queue and receives what the callback sends on a
// loopback UDP socket standing in for the Host.
class CaptureTest : public test::SimTest {
 protected:
  CaptureTest() {
    host_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = test::loopback();
    bind(host_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Reads back the address really bound, because set_destination() needs its port.
    getsockname(host_, reinterpret_cast<sockaddr*>(&a), &len);
    host_addr_ = a;
    // A datagram that does not come within a second makes received() return an empty vector
    // instead of hanging the test.
    timeval tv{1, 0};
    setsockopt(host_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    g_tx_sock = socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~CaptureTest() override {
    // The queue stops before its socket closes, so no callback is left sending on a closed
    // descriptor.
    delegate.stopSenderQueue();
    close(g_tx_sock.exchange(-1));
    close(host_);
  }
  void set_destination() {
    set_destination_address(host_addr_.sin_addr);
    MutexLock lock(g_tx_lock);
    g_tx_dest.sin_port = host_addr_.sin_port;  // our stand-in Host's port
  }
  // Dereferences last_input unchecked, so it suits only starts that succeed; a failed one leaves a
  // null pointer there.
  sim::SimAudioQueue& start() {
    delegate.startSenderQueue();
    return *machine->audio.last_input;
  }
  std::vector<uint8_t> received() {
    std::vector<uint8_t> d(2000);
    ssize_t n = recv(host_, d.data(), d.size(), 0);
    d.resize(n > 0 ? size_t(n) : 0);
    return d;
  }

  KestrowinDelegate delegate;
  int host_;
  sockaddr_in host_addr_{};
};

TEST_F(CaptureTest, DatagramBytesAtGainOne) {
  set_destination();
  auto& queue = start();
  ASSERT_TRUE(queue.deliver(frame_of({-2, -32768, 32767, 1})));
  auto d = received();
  ASSERT_EQ(d.size(), kAudioDatagramSize);
  const std::vector<uint8_t> header = {0x32, 0x4E, 0x49, 0x57, 0x52, 0x54, 0x53, 0x4B,
                                       0,    0,    0,    0,    0x80, 0xBB, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 16), header);
  const std::vector<uint8_t> samples = {0xFE, 0xFF, 0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 16, d.begin() + 24), samples);
  // The meter is the largest magnitude divided by 32768, so a sample of 16384 reads 0.5.
  EXPECT_EQ(g_input_peak.load(), 1.0f);  // -32768

  queue.deliver(frame_of({}));
  EXPECT_EQ(datagram_sequence(received().data()), 1u);
  EXPECT_EQ(g_input_peak.load(), 0.0f);
}

TEST_F(CaptureTest, SequenceWrapsAndSurvivesStops) {
  set_destination();
  // A datagram carries the count as it stood before the send: this one takes 0xFFFFFFFF and the
  // next wraps to 0.
  g_tx_seq = 0xFFFFFFFF;
  start().deliver(frame_of({}));
  EXPECT_EQ(datagram_sequence(received().data()), 0xFFFFFFFFu);
  delegate.stopSenderQueue();
  EXPECT_EQ(g_input_peak.load(), 0.0f);
  start().deliver(frame_of({}));
  EXPECT_EQ(datagram_sequence(received().data()), 0u);
}

TEST_F(CaptureTest, ShortBuffersAndMissingDestination) {
  auto& queue = start();
  // No destination: nothing sent, but the count and the meter still move.
  queue.deliver(frame_of({16384}));
  EXPECT_EQ(g_tx_seq, 1u);
  EXPECT_EQ(g_input_peak.load(), 0.5f);
  // 958 bytes: no datagram, nothing changes, the buffer goes back.
  set_destination();
  queue.deliver(std::vector<uint8_t>(958, 0x7F));
  EXPECT_EQ(g_tx_seq, 1u);
  EXPECT_EQ(g_input_peak.load(), 0.5f);
  EXPECT_EQ(queue.enqueued(), size_t(kCaptureBufferCount));
  queue.deliver(frame_of({}));
  // Number 0 went to the frame that had no destination; the short buffer used none.
  EXPECT_EQ(datagram_sequence(received().data()), 1u);
}

TEST_F(CaptureTest, QueueLifecycle) {
  machine->audio.devices = {{5, "USB Mic", "usb-uid", 0, std::vector<uint32_t>{1}, {}}};
  delegate.selectedInputMicUID = "usb-uid";
  auto& queue = start();
  EXPECT_EQ(queue.device_uid(), "usb-uid");
  EXPECT_EQ(queue.format().channels, 1u);
  EXPECT_EQ(queue.allocated(), 4u);
  delegate.startSenderQueue();
  EXPECT_EQ(machine->audio.queues_created, 1);

  // Without this stop the next start would return early, as the repeated one above did, and not
  // reach the simulated failure.
  delegate.stopSenderQueue();
  machine->audio.fail_queue_start = true;
  delegate.startSenderQueue();
  EXPECT_FALSE(delegate.senderQueue);
  EXPECT_EQ(machine->audio.last_input, nullptr);  // a queue that failed to start is disposed
}

TEST(Gain, PresetsAndRounding) {
  struct Case {
    float gain;
    int16_t in, out;
  };
  // Halves round to the even neighbour: 1 x 1.5 = 1.5 gives 2, but 3 x 1.5 = 4.5 gives 4. Results
  // are then clamped: 21845 x 1.5 = 32767.5 stays at 32767.
  const Case cases[] = {
      {1.0f, -32768, -32768}, {1.0f, 32767, 32767},  {1.5f, 1, 2},          {1.5f, 3, 4},
      {1.5f, 5, 8},           {1.5f, -1, -2},        {1.5f, -3, -4},        {1.5f, 21845, 32767},
      {1.5f, -21846, -32768}, {2.0f, 16384, 32767},  {2.0f, -16384, -32768}, {2.0f, -16385, -32768},
  };
  for (const auto& c : cases) {
    auto in = frame_of({c.in});
    std::vector<uint8_t> out(kFrameBytes);
    scale_frame(in.data(), c.gain, out.data());
    EXPECT_EQ(load_le16(out.data()), c.out) << c.gain << " x " << c.in;
  }
  // Presets outside 0 to 2, negative ones included, fall back to a gain of 1.
  const std::pair<int64_t, float> presets[] = {{0, 1.0f}, {1, 1.5f}, {2, 2.0f}, {3, 1.0f},
                                               {-1, 1.0f}};
  for (auto [preset, gain] : presets) EXPECT_EQ(gain_for_preset(preset), gain) << preset;
}

}  // namespace
}  // namespace kw
