#include "host/latency_tuner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kw {

namespace {

constexpr size_t kGiveBackFadeSamples = 48;  // 1 ms

bool quiet(const uint8_t* frame) {
  for (size_t i = 0; i < kFrameSamples; ++i)
    if (std::abs(int32_t(load_le16(frame + 2 * i))) > kQuietPeak) return false;
  return true;
}

void pop_ring_frame(int16_t* out) KW_REQUIRES(g_rx_lock) {
  const uint8_t* frame = g_ring[g_read_idx];
  if (out)
    for (size_t i = 0; i < kFrameSamples; ++i) out[i] = load_le16(frame + 2 * i);
  g_read_idx = (g_read_idx + 1) & kRingMask;
  --g_buffered;
}

}  // namespace

void fade_to_silence_after(int16_t* buffer, size_t rest) {
  const size_t saved = kFrameSamples - rest;
  const size_t fade = std::min(saved, kGiveBackFadeSamples);
  for (size_t i = 0; i < saved; ++i)
    buffer[rest + i] =
        i < fade ? int16_t(int32_t(buffer[rest - 1]) * int32_t(fade - i) / int32_t(fade + 1)) : 0;
}

void LatencyTuner::start(uint32_t depth) {
  to_remove_ = int64_t(depth > kPrefillFrames ? depth - kPrefillFrames : 0) * kFrameSamples;
  start_backlog_ = to_remove_ != 0;
  // Within the cap the reset left: a running playback that ran dry and refilled
  // keeps the plain one.
  cap_ = std::max(kMaxBufferedFrames, std::min(cap_, depth + kJitterHeadroom));
  floor_ = SIZE_MAX;
  window_ = 0;
  loud_buffers_ = 0;
}

void LatencyTuner::reset(Playback playback) {
  pending_size_ = fed_ = 0;
  history_.fill(0);  // what plays before a new stream is silence
  speeding_ = false;
  skewed_ = 0;
  to_remove_ = 0;
  start_backlog_ = false;
  floor_ = SIZE_MAX;
  window_ = loud_buffers_ = 0;
  cap_ = playback == Playback::kStarting ? kMaxStartBacklogFrames : kMaxBufferedFrames;
}

bool LatencyTuner::next(int16_t* out) {
  // Counted with what the frame being removed has saved already, so that the
  // estimate below includes that frame whole.
  observe(g_buffered * kFrameSamples + pending_size_ + (speeding_ ? skewed_ : 0));
  drop_quiet_frames();
  if (to_remove_ < int64_t(kFrameSamples)) {
    loud_buffers_ = 0;
  } else if (!speeding_ && ++loud_buffers_ >= kLoudBuffersBeforeSpeedUp) {
    begin_speed_up();
  }
  if (speeding_ && speed_up(out)) return true;
  return copy(out);
}

void LatencyTuner::observe(size_t depth) {
  // A backlog being worked off keeps its place in the ring, but never grows.
  cap_ = std::max(kMaxBufferedFrames,
                  std::min(cap_, uint32_t(depth / kFrameSamples) + kJitterHeadroom));
  floor_ = std::min(floor_, depth);
  if (++window_ < kBuffersPerSecond) return;
  // A start-up backlog goes down to the prefill, as on an awake sink.
  const size_t kept = (start_backlog_ ? kPrefillFrames : kSteadyDepthKept) * kFrameSamples;
  to_remove_ = int64_t(floor_ > kept ? (floor_ - kept) / kFrameSamples : 0) *
               int64_t(kFrameSamples);
  start_backlog_ = start_backlog_ && to_remove_ != 0;
  floor_ = SIZE_MAX;
  window_ = 0;
}

void LatencyTuner::drop_quiet_frames() {
  // A frame being removed by the speed-up is finished first.
  const int64_t needed = int64_t(kFrameSamples) * (speeding_ ? 2 : 1);
  while (to_remove_ >= needed && g_buffered > kPrefillFrames && quiet(g_ring[g_read_idx])) {
    pop_ring_frame(nullptr);
    to_remove_ -= kFrameSamples;
  }
}

void LatencyTuner::begin_speed_up() {
  if (!resampler_.ok() || !pend(SpeedUpResampler::kInputSamples + SpeedUpResampler::kLookaheadSamples))
    return;
  fed_ = resampler_.begin(history_.data(), pending_.data(), pending_size_);
  speeding_ = fed_ != 0;
  skewed_ = 0;
}

bool LatencyTuner::speed_up(int16_t* out) {
  size_t taken = 0;
  if (!pend(SpeedUpResampler::kInputSamples + SpeedUpResampler::kLookaheadSamples) ||
      !resampler_.play(pending_.data() + fed_, pending_size_ - fed_, &taken, out)) {
    // The ring ran dry (a stall, or the stream's end): the speed-up stops.
    speeding_ = false;
    loud_buffers_ = 0;
    if (skewed_ == 0) return false;  // on a frame boundary: plain copying goes on
    give_back_saved_samples(out);
    return true;
  }
  fed_ += taken;
  consume(SpeedUpResampler::kInputSamples);
  ++sped_up_;
  skewed_ += SpeedUpResampler::kSkewSamples;
  if (skewed_ == kFrameSamples) {
    // A whole frame is gone and the next sample to play starts a frame again.
    skewed_ = 0;
    to_remove_ = std::max<int64_t>(0, to_remove_ - int64_t(kFrameSamples));
    if (to_remove_ < int64_t(kFrameSamples)) {
      speeding_ = false;
      loud_buffers_ = 0;
    }
  }
  return true;
}

void LatencyTuner::give_back_saved_samples(int16_t* out) {
  // The rest of the frame being removed plays as it is, and the samples the
  // speed-up saved of it are filled with a fade from its last sample to silence:
  // nothing that was sent is cut, and what plays next starts a frame again
  // (concealment and the receiver's rules work on whole frames). The frame stays
  // excess, to be removed later.
  const size_t rest = kFrameSamples - skewed_;
  std::copy_n(pending_.begin(), rest, out);
  fade_to_silence_after(out, rest);
  consume(rest);
  std::copy_n(out, kFrameSamples, history_.begin());
  skewed_ = 0;
}

bool LatencyTuner::copy(int16_t* out) {
  // Pending samples are whole frames here: a speed-up ends on a frame boundary.
  if (pending_size_ != 0) {
    std::copy_n(pending_.begin(), kFrameSamples, out);
    consume(kFrameSamples);
    return true;
  }
  if (g_buffered == 0) return false;
  pop_ring_frame(out);
  std::memcpy(history_.data(), out, sizeof history_);
  return true;
}

bool LatencyTuner::pend(size_t samples) {
  while (pending_size_ < samples && g_buffered != 0 &&
         pending_size_ + kFrameSamples <= pending_.size()) {
    pop_ring_frame(pending_.data() + pending_size_);
    pending_size_ += kFrameSamples;
  }
  return pending_size_ >= samples;
}

void LatencyTuner::consume(size_t samples) {
  samples = std::min(samples, pending_size_);
  if (samples >= kFrameSamples)
    std::copy_n(pending_.begin() + long(samples - kFrameSamples), kFrameSamples, history_.begin());
  std::copy(pending_.begin() + long(samples), pending_.begin() + long(pending_size_),
            pending_.begin());
  pending_size_ -= samples;
  fed_ = fed_ > samples ? fed_ - samples : 0;
}

}  // namespace kw
