// Plays mono 48 kHz audio a fraction of a percent faster, without a click where it
// starts or stops: a kept libspeexdsp resampler whose filter state runs on across
// buffers. It is created (and its tables allocated) up front; nothing it does
// afterwards allocates, so it may run on the audio thread.
//
// The speed-up consumes exactly kInputSamples for each kFrameSamples it plays, so
// after a whole frame has been removed the input position is a frame boundary
// again and plain copying can take over without a seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sender/datagram.h"

struct SpeexResamplerState_;

namespace kw {

class SpeedUpResampler {
 public:
  // Input samples consumed per 10 ms played: 2 more, 0.42 % faster (7 cents).
  static constexpr size_t kSkewSamples = 2;
  static constexpr size_t kInputSamples = kFrameSamples + kSkewSamples;
  // Input beyond the played span the filter needs to have seen: half its length
  // (40 samples at this quality and ratio), rounded up to 1 ms. Kept small, so
  // that a speed-up runs on while the ring still holds any of the next frame.
  static constexpr size_t kLookaheadSamples = 48;

  SpeedUpResampler();
  ~SpeedUpResampler();
  SpeedUpResampler(const SpeedUpResampler&) = delete;
  SpeedUpResampler& operator=(const SpeedUpResampler&) = delete;

  bool ok() const { return state_ != nullptr; }

  // Starts over at a seam: `history` is the frame played just before `input`,
  // which begins at the next sample to play. Returns how many input samples the
  // filter took beyond the seam (0 when it could not start).
  size_t begin(const int16_t* history, const int16_t* input, size_t input_size);

  // Plays kFrameSamples into out from input (the samples the filter has not taken
  // yet); *taken is how many of them it took. False when input ran short.
  bool play(const int16_t* input, size_t input_size, size_t* taken, int16_t* out);

 private:
  SpeexResamplerState_* state_ = nullptr;
};

}  // namespace kw
