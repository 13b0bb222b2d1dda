#include "host/speed_up_resampler.h"

#include <speex/speex_resampler.h>

#include <array>

namespace kw {

namespace {

constexpr int kQuality = 5;  // libspeexdsp's desktop quality: an 80-tap filter
constexpr spx_uint32_t kRate = kSampleRate;
constexpr spx_uint32_t kFastNum = SpeedUpResampler::kInputSamples, kFastDen = kFrameSamples;

}  // namespace

SpeedUpResampler::SpeedUpResampler() {
  int error = 0;
  // Created at the fast ratio, the one with the larger filter table: switching to
  // 1:1 and back later reuses it and allocates nothing.
  state_ = speex_resampler_init_frac(1, kFastNum, kFastDen, kRate, kRate, kQuality, &error);
  if (error != RESAMPLER_ERR_SUCCESS) state_ = nullptr;
}

SpeedUpResampler::~SpeedUpResampler() {
  if (state_) speex_resampler_destroy(state_);
}

size_t SpeedUpResampler::begin(const int16_t* history, const int16_t* input, size_t input_size) {
  if (!state_) return 0;
  // At 1:1 the filter first plays the history (thrown away): then its memory holds
  // what was heard before the seam and its phase sits exactly on the seam.
  speex_resampler_reset_mem(state_);
  speex_resampler_set_rate_frac(state_, 1, 1, kRate, kRate);
  speex_resampler_skip_zeros(state_);
  std::array<int16_t, kFrameSamples> discard;
  spx_uint32_t in_len = kFrameSamples, out_len = kFrameSamples;
  speex_resampler_process_int(state_, 0, history, &in_len, discard.data(), &out_len);
  spx_uint32_t played = out_len;
  in_len = spx_uint32_t(input_size);
  out_len = spx_uint32_t(kFrameSamples) - played;
  speex_resampler_process_int(state_, 0, input, &in_len, discard.data() + played, &out_len);
  if (played + out_len != kFrameSamples) return 0;
  speex_resampler_set_rate_frac(state_, kFastNum, kFastDen, kRate, kRate);
  return in_len;
}

bool SpeedUpResampler::play(const int16_t* input, size_t input_size, size_t* taken, int16_t* out) {
  *taken = 0;
  if (!state_) return false;
  spx_uint32_t in_len = spx_uint32_t(input_size), out_len = kFrameSamples;
  if (speex_resampler_process_int(state_, 0, input, &in_len, out, &out_len) !=
      RESAMPLER_ERR_SUCCESS)
    return false;
  *taken = in_len;
  return out_len == kFrameSamples;
}

}  // namespace kw
