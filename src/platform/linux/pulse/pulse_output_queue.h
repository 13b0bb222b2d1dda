// Playback: enqueued buffers are written to a playback stream in order, whole, as
// the server asks for data and never beyond its target length. A written buffer
// waits in `played` and goes back to the owner through the callback only when the
// server has room for a whole block and nothing else is enqueued, so the owner
// fills it just in time: what it puts in plays after 10 to 20 ms, not behind a row
// of older buffers. Target length 2 blocks (20 ms; ~15 ms stream latency), so the
// server asks for the next block when 10 ms are left: the PulseAudio thread that
// answers runs real-time where the system allows it (rtkit/rtkit_realtime.h), as
// two busy processes a core otherwise delay it past that. Prebuffering set
// explicitly to one block (a stream that never reaches its prebuf would stall
// forever). A stream bound to a device does not move to another one when that
// device goes away: it falls silent.
//
// On PipeWire (pipewire-pulse) the same request gets holes: pipewire-pulse turns a
// 10 ms request into a 256-frame quantum, a cycle this stream's refills miss now and
// then (measured: 5 to 11 holes in 22 s on an idle machine), while at 512 frames and
// above it plays exact. With an adjustable latency pipewire-pulse takes half of what
// the target length holds beyond two requests as the stream's node latency (and so
// the graph's quantum) and serves the rest: the target asks for 512 frames there
// and keeps the 10 ms request, which leaves ~31 ms in the server. A request of
// 20 ms would get the same quantum but a 60 ms buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "platform/linux/pulse/pulse_audio_queue.h"

namespace kw::linux_platform {

class PulseOutputQueue final : public PulseAudioQueue {
 public:
  static constexpr uint32_t kTargetBlocks = 2;  // tlength: 20 ms
  static constexpr uint32_t kPrebufBlocks = 1;  // playback starts with 10 ms
  static constexpr uint32_t kPipeWirePrebufBlocks = 2;

  PulseOutputQueue(std::shared_ptr<PulseDevices> devices, const platform::StreamFormat& format,
                   platform::AudioQueueCallback callback)
      : PulseAudioQueue(std::move(devices), false, format, callback) {}
  ~PulseOutputQueue() override { stop(); }

  bool enqueue(platform::AudioBuffer& buffer) override;

  // Diagnostics: how often the server ran out of data while playing, and the
  // stream's current latency (its buffer plus the sink's), none before it runs.
  uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  std::optional<uint64_t> latency_usec();
  // The longest wait for the server's next request since the last call: about
  // 10 ms while the server and the PulseAudio thread keep time. Any thread.
  uint64_t take_longest_request_gap_usec() {
    return longest_gap_usec_.exchange(0, std::memory_order_relaxed);
  }

 private:
  int connect_locked(pa_stream* stream, const char* device) override;
  static void on_write(pa_stream* stream, size_t bytes, void* self);
  static void on_underflow(pa_stream* stream, void* self);
  void pump_locked();

  bool pumping_ = false;  // with the loop lock
  std::atomic<uint64_t> underruns_{0};
  std::chrono::steady_clock::time_point last_request_{};  // with the loop lock; none yet
  std::atomic<uint64_t> longest_gap_usec_{0};
};

}  // namespace kw::linux_platform
