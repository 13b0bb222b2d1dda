// The Host's real playback path (jitter ring, host_aq_output_callback, the
// platform's output queue) into "BlackHole 2ch", fed at a steady pace for 20 s
// while an application records it in 20 ms fragments, as voice applications do
// (which lets PipeWire run its graph at a longer cycle than the Host's stream
// asks for). A ramp shows every hole: a silence inserted or a block lost breaks
// it. Also prints the stream's median latency, the price of its buffering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "platform/linux/posix/posix_clock.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_output_queue.h"
#include "platform/platform.h"
#include "pulse_testenv.h"
#include "sender/datagram.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testenv::eventually;

constexpr int kSeconds = 20;
constexpr int kFrames = kSeconds * 100;

// Sample n of the ramp; never 0, so silence is never taken for it.
int16_t ramp(uint32_t n) { return int16_t(1 + n % 30000); }

// Holes in the recording of the ramp, from its first sample on: silence inserted
// or a block lost. The Host may trim its latency by a sample here and there (a
// resampler playing slightly faster or slower), which is no hole; a jump of
// kHoleSamples or more, or that much silence, is.
constexpr uint32_t kHoleSamples = 16;

struct RampCheck {
  size_t holes = 0;
  uint32_t last = 0;  // the last ramp sample found, counted from 0
  bool found = false;
};

RampCheck check_ramp(const std::vector<int16_t>& left) {
  RampCheck check;
  auto first = std::find(left.begin(), left.end(), ramp(0));
  if (first == left.end()) return check;
  check.found = true;
  uint32_t n = 0, silence = 0;
  for (auto it = first + 1; it != left.end(); ++it) {
    if (n + 1 >= uint32_t(kFrames * kFrameSamples)) break;  // the ramp has ended
    if (*it == 0) {
      if (++silence == kHoleSamples) ++check.holes;
      continue;
    }
    silence = 0;
    // Where the ramp is now, relative to the sample expected next.
    int32_t ahead = (int32_t(*it) - int32_t(ramp(n + 1)) + 45000) % 30000 - 15000;
    if (std::abs(ahead) >= int32_t(kHoleSamples)) ++check.holes;
    n = uint32_t(std::max<int64_t>(int64_t(n) + 1 + ahead, 0));
  }
  check.last = n;
  return check;
}

class HostPlaybackGaps : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testenv::pulse_server("Host");
    audio = linux_platform::make_pulse_audio_system(server);
    ASSERT_TRUE(audio->device_ids()) << "no server at " << server;
    platform::Platform host;
    host.audio = audio.get();
    host.clock = &clock;
    platform::install(host);
    reset_receiver_state();
    reset_playback_state();
  }
  void TearDown() override {
    delegate.stopHostReceiver();
    platform::install({});
  }

  std::string server;
  std::unique_ptr<platform::AudioSystem> audio;
  linux_platform::PosixClock clock;
  KestrowinDelegate delegate;
};

TEST_F(HostPlaybackGaps, ASteadyStreamPlaysWithoutHolesForA20MsListener) {
  testenv::Recorder listener(server, "BlackHole_2ch_in", 2, 20);
  ASSERT_TRUE(eventually([&] { return listener.frames() >= 4800; }, 5000ms));
  delegate.attachHostAudioQueueIfAvailable();
  ASSERT_TRUE(delegate.hostOutputQueue) << "attached to \"BlackHole 2ch\"";
  auto* queue = dynamic_cast<linux_platform::PulseOutputQueue*>(delegate.hostOutputQueue.get());
  ASSERT_TRUE(queue);

  // The Sender: one datagram every 10 ms, on a schedule that does not drift.
  std::vector<uint64_t> latencies;
  auto start = Clock::now();
  AudioDatagram datagram{};
  for (uint32_t frame = 0; frame < uint32_t(kFrames); ++frame) {
    std::this_thread::sleep_until(start + frame * 10ms);
    write_audio_header(datagram, frame);
    for (uint32_t i = 0; i < kFrameSamples; ++i) {
      int16_t s = ramp(frame * uint32_t(kFrameSamples) + i);
      std::memcpy(datagram.data() + kAudioHeaderSize + 2 * i, &s, 2);
    }
    int64_t now = clock.now_seconds();
    bool accepted = host_accept_datagram(datagram.data(), datagram.size(), now);
    follow_audio_arrival(accepted, now);
    if (frame % 10 == 5 && frame > 100)
      if (auto latency = queue->latency_usec()) latencies.push_back(*latency);
  }
  std::this_thread::sleep_for(300ms);
  uint64_t underruns = queue->underruns();
  delegate.stopHostReceiver();
  auto recorded = listener.stop();
  ASSERT_TRUE(listener.ok());

  size_t unequal = 0;
  auto left = testenv::left_channel(recorded, &unequal);
  EXPECT_EQ(unequal, 0u);
  RampCheck check = check_ramp(left);
  ASSERT_TRUE(check.found) << "the ramp never arrived";
  ASSERT_FALSE(latencies.empty());
  std::nth_element(latencies.begin(), latencies.begin() + long(latencies.size() / 2),
                   latencies.end());
  std::cout << testenv::server_label() << ": " << check.holes << " holes in " << kSeconds
            << " s, " << underruns << " underruns, median stream latency "
            << latencies[latencies.size() / 2] / 1000.0 << " ms\n";
  // Holes are a matter of keeping time, asked of the build users get; the
  // sanitizer builds are checked for what they play.
  if (KW_ADVERSE_TIMING_CHECKS) {
    EXPECT_EQ(check.holes, 0u);
  }
  EXPECT_GE(check.last + 1, uint32_t(kFrames * kFrameSamples)) << "the whole ramp was played";
}

}  // namespace
}  // namespace kw
