// The Sender's capture: 10 ms microphone buffers become audio datagrams, after the
// gain, sent to the destination.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw {

extern std::atomic<int> g_tx_sock;        // the UDP send socket, -1 for none
extern uint32_t g_tx_seq;                 // next datagram's sequence; the callback's own
extern std::atomic<float> g_mic_gain;     // linear factor applied to every sample
extern std::atomic<float> g_input_peak;   // peak of the last processed buffer, 0..1

constexpr uint32_t kCaptureBufferBytes = 960;
constexpr int kCaptureBufferCount = 4;
constexpr platform::StreamFormat kCaptureFormat{48000.0, 1};

// The gain factor of a stored preset: 1.5 for 1, 2.0 for 2, 1.0 for anything else.
float gain_for_preset(int64_t preset);

// Scales one frame of samples into the datagram's sample bytes, rounding half to
// even and clamping to 16 bits (a gain of exactly 1.0 keeps samples unchanged);
// returns the frame's peak level, |sample| / 32768.
float scale_frame(const uint8_t* samples, float gain, uint8_t* out);

void sender_aq_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

}  // namespace kw
