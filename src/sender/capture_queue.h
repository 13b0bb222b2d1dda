// The Sender's capture: 10 ms microphone buffers become audio datagrams, after the
// gain, sent to the destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw {

extern std::atomic<int> g_tx_sock;        // the UDP send socket, -1 for none
// The next datagram's sequence; only the capture callback touches it (one queue
// runs at a time, and stopping a queue waits for its callback).
extern uint32_t g_tx_seq;
extern std::atomic<float> g_mic_gain;     // linear factor applied to every sample
extern std::atomic<float> g_input_peak;   // peak of the last processed buffer, 0..1

constexpr uint32_t kCaptureBufferBytes = kFrameBytes;
constexpr int kCaptureBufferCount = 4;
constexpr platform::StreamFormat kCaptureFormat{kSampleRate, 1};

// The gain presets, by tag (the stored "SenderMicGainPreset"), as the menu lists them.
struct GainPreset {
  std::string_view label;
  float factor;
};
constexpr GainPreset kGainPresets[] = {
    {"1.0x Normal Studio Level (0 dB)", 1.0f},
    {"1.5x Voice Dictation Boost (+3.5 dB)", 1.5f},
    {"2.0x Far-Field Desk Boost (+6.0 dB)", 2.0f},
};

// The gain factor of a stored preset; 1.0 for a value outside the table.
float gain_for_preset(int64_t preset);

// Scales one frame of samples into the datagram's sample bytes, rounding half to
// even and clamping to 16 bits (a gain of exactly 1.0 keeps samples unchanged);
// returns the frame's peak level, |sample| / 32768.
float scale_frame(const uint8_t* samples, float gain, uint8_t* out);

// Called from the audio thread with each captured buffer.
void sender_aq_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

// Sequence 0, gain 1.0, no level; the send socket is left alone.
void reset_capture_state();

}  // namespace kw
