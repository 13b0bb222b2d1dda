// Cost of the real-time audio work per 10 ms block: the Sender's capture callback
// (through a sim input queue, with and without a destination), the gain scaling on
// its own, and the Host's playback fill in each of its three states. Besides the
// time per block, each case reports "x_realtime" (blocks it could process in one
// block's 10 ms) and "budget_ppm" (its share of the 10 ms, in parts per million).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "discovery/destination.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "loopback.h"
#include "platform/sim/sim_machine.h"
#include "sender/capture_queue.h"

namespace {

constexpr double kBlockSeconds = 0.010;

// Speech-like level with some samples near full scale, so a 1.5 gain clips.
std::vector<uint8_t> noise_frame(uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> level(0.0f, 9000.0f);
  std::vector<uint8_t> frame(kw::kFrameBytes);
  for (size_t i = 0; i < kw::kFrameSamples; ++i) {
    float v = level(random);
    kw::store_le16(frame.data() + 2 * i,
                   int16_t(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v));
  }
  return frame;
}

// Runs one block's work per iteration while it succeeds, then adds the block's
// share of its 10 ms in parts per million and how many blocks fit in 10 ms.
template <typename Block>
void per_block(benchmark::State& state, Block block) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!block()) {
      state.SkipWithError("the block could not be processed");
      break;
    }
  }
  if (state.error_occurred()) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double per_block = seconds / double(state.iterations());
  state.counters["budget_ppm"] = per_block / kBlockSeconds * 1e6;
  state.counters["x_realtime"] = kBlockSeconds / per_block;
}

enum class Destination { None, Loopback };

// The capture callback as the platform drives it: one 960-byte buffer circulates
// through a running sim input queue; each delivery is one callback. With a
// destination every datagram is sent to a socket of this benchmark on 127.0.0.1
// that never reads (the kernel drops what does not fit its buffer); the audio
// port itself is left alone, as a Host or a test may be listening there.
void BM_SenderCaptureCallback(benchmark::State& state, Destination destination) {
  kw::sim::SimMachine machine;
  auto queue = machine.audio.new_input_queue(kw::kCaptureFormat, kw::sender_aq_callback);
  auto* sim_queue = static_cast<kw::sim::SimAudioQueue*>(queue.get());
  queue->enqueue(*queue->allocate_buffer(kw::kCaptureBufferBytes));
  queue->start();

  uint16_t sink_port = 0;
  int sink = kw::bench::bound_loopback_socket(SOCK_DGRAM, &sink_port);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || sink < 0) {
    state.SkipWithError("no UDP socket");
    return;
  }
  kw::g_tx_sock = sock;
  kw::g_mic_gain = 1.0f;
  {
    kw::MutexLock lock(kw::g_tx_lock);
    kw::g_tx_dest = kw::bench::loopback(sink_port);
    kw::g_tx_has_dest = destination == Destination::Loopback;
  }

  std::vector<uint8_t> captured = noise_frame(1);
  per_block(state, [&] { return sim_queue->deliver(captured); });
  kw::g_tx_sock = -1;
  close(sock);
  close(sink);
}
BENCHMARK_CAPTURE(BM_SenderCaptureCallback, no_destination, Destination::None);
BENCHMARK_CAPTURE(BM_SenderCaptureCallback, send_over_loopback, Destination::Loopback);

void BM_ScaleFrame(benchmark::State& state, float gain) {
  std::vector<uint8_t> in = noise_frame(2);
  std::vector<uint8_t> out(kw::kFrameBytes);
  per_block(state, [&] {
    float peak = kw::scale_frame(in.data(), gain, out.data());
    benchmark::DoNotOptimize(peak);
    benchmark::ClobberMemory();
    return true;
  });
}
// The default preset's 1.0 copies; preset 1's 1.5 rounds and clips.
BENCHMARK_CAPTURE(BM_ScaleFrame, gain_1_0, 1.0f);
BENCHMARK_CAPTURE(BM_ScaleFrame, gain_1_5, 1.5f);

// The ring is put into the state under test before every call; nothing else runs,
// so the playback globals are set directly.
enum class PlaybackCase { RealFrame, Concealment, Silence };

void BM_FillPlaybackBuffer(benchmark::State& state, PlaybackCase which) {
  {
    kw::MutexLock lock(kw::g_rx_lock);
    for (uint32_t f = 0; f < kw::kRingFrames; ++f) {
      auto frame = noise_frame(100 + f);
      std::memcpy(kw::g_ring[f], frame.data(), kw::kFrameBytes);
    }
    auto last_good = noise_frame(3);
    std::memcpy(kw::g_last_good_frame, last_good.data(), kw::kFrameBytes);
  }
  std::vector<uint8_t> out(kw::kPlaybackBufferBytes);
  per_block(state, [&] {
    {
      // The state each case starts from; the uncontended lock costs nanoseconds.
      kw::MutexLock lock(kw::g_rx_lock);
      switch (which) {
        case PlaybackCase::RealFrame:
          kw::g_prefilled = true;
          kw::g_buffered = 1;
          break;
        case PlaybackCase::Concealment:
          kw::g_prefilled = true;
          kw::g_buffered = 0;
          kw::g_plc_count = 0;
          break;
        case PlaybackCase::Silence:
          kw::g_prefilled = false;
          kw::g_buffered = 0;
          break;
      }
    }
    kw::fill_playback_buffer(out.data());
    benchmark::ClobberMemory();
    return true;
  });
}
BENCHMARK_CAPTURE(BM_FillPlaybackBuffer, real_frame, PlaybackCase::RealFrame);
BENCHMARK_CAPTURE(BM_FillPlaybackBuffer, concealment, PlaybackCase::Concealment);
BENCHMARK_CAPTURE(BM_FillPlaybackBuffer, silence, PlaybackCase::Silence);

}  // namespace
