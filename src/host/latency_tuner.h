// Takes the played audio from the jitter ring and removes what the ring holds
// beyond its prefill, never by cutting sound: a frame that is silence is dropped,
// and when the sound goes on without a pause the ring is played out 0.42 % faster
// (host/speed_up_resampler.h) until a whole frame is gone; should the ring run dry
// meanwhile, the rest of that frame plays and the samples saved of it are given
// back as silence, so playback stays on whole frames. Nothing is removed from a
// ring that sits at its prefill, and then what plays is the ring's frames, bit-exact.
//
// Excess is what the playback never needed: everything beyond the prefill when
// the playback starts (frames that arrived while the sound server was starting
// the stream), later the ring's lowest depth over a second beyond the prefill and
// one frame (left by a stall, a burst or a fast Sender clock). The same state bounds the
// ring: a backlog the playback still has to work off may stay in it.
// Used under g_rx_lock, on the audio thread (host/playback.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/receiver.h"
#include "host/speed_up_resampler.h"

namespace kw {

constexpr uint32_t kPrefillFrames = 3;
constexpr int32_t kBuffersPerSecond = int32_t(kSampleRate / kFrameSamples);
// Sound that has gone on this long with excess in the ring and no silence to drop
// is played out faster. Until then a pause is awaited: dropping its silence takes
// the delay away at once and leaves the sound bit-exact.
constexpr int32_t kLoudBuffersBeforeSpeedUp = 4 * kBuffersPerSecond;
constexpr int32_t kQuietPeak = 128;  // |sample| at most: about -48 dB of full scale
// Later excess is judged against one frame more than the prefill: a sound server
// that asks for data in uneven bunches (PipeWire's 256-sample cycle) needs it.
constexpr uint32_t kSteadyDepthKept = kPrefillFrames + 1;
// Frames of jitter the ring may take above the depth it plays from.
constexpr uint32_t kJitterHeadroom = kMaxBufferedFrames - kPrefillFrames;
// How an interrupted speed-up gives back the samples it had saved of a frame:
// buffer[rest, kFrameSamples) becomes a fade from buffer[rest - 1] to silence over
// at most 1 ms, then silence. 0 < rest < kFrameSamples.
void fade_to_silence_after(int16_t* buffer, size_t rest);

class LatencyTuner {
 public:
  // The playback begins with `depth` frames in the ring.
  void start(uint32_t depth);
  // Back to waiting for the prefill. While the playback stream is starting (or
  // resuming) the ring may hold a start-up backlog; once it runs, a ring that ran
  // dry refills within the plain cap (a stalled sound server must not build one).
  enum class Playback { kStarting, kRunning };
  void reset(Playback playback = Playback::kStarting);
  // The next 10 ms (mono) from the ring; false when the ring has run dry.
  bool next(int16_t* out) KW_REQUIRES(g_rx_lock);
  // How deep the ring may grow before it drops its oldest frames.
  uint32_t ring_cap() const { return cap_; }
  // Buffers played faster since the process started (diagnostics).
  uint64_t sped_up_buffers() const { return sped_up_; }

 private:
  void observe(size_t depth);
  void drop_quiet_frames() KW_REQUIRES(g_rx_lock);
  void begin_speed_up() KW_REQUIRES(g_rx_lock);
  bool speed_up(int16_t* out) KW_REQUIRES(g_rx_lock);
  void give_back_saved_samples(int16_t* out);
  bool copy(int16_t* out) KW_REQUIRES(g_rx_lock);
  // Moves ring frames behind the pending samples until `samples` are pending.
  bool pend(size_t samples) KW_REQUIRES(g_rx_lock);
  void consume(size_t samples);

  SpeedUpResampler resampler_;  // created up front: the audio thread never allocates
  // Samples taken from the ring, from the next one to play; the first fed_ of them
  // the resampler has taken already.
  std::array<int16_t, 4 * kFrameSamples> pending_{};
  size_t pending_size_ = 0;
  size_t fed_ = 0;
  std::array<int16_t, kFrameSamples> history_{};  // the last frame taken, played
  bool speeding_ = false;
  size_t skewed_ = 0;      // samples saved towards the frame being removed
  int64_t to_remove_ = 0;  // samples of excess
  bool start_backlog_ = false;  // the excess left by the playback's start
  size_t floor_ = SIZE_MAX;      // lowest depth in this second, in samples
  int32_t window_ = 0;           // buffers played in this second
  int32_t loud_buffers_ = 0;     // buffers with excess and no silence to drop
  uint32_t cap_ = kMaxStartBacklogFrames;
  uint64_t sped_up_ = 0;
};

}  // namespace kw
