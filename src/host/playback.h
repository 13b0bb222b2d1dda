// Plays the jitter ring into the virtual microphone: a 3-frame prefill, real frames
// to both channels, up to three concealment frames at 2/3 of the one before, then
// silence until the ring fills again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/receiver.h"
#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw {

constexpr std::string_view kVirtualMicName = "BlackHole 2ch";
constexpr std::string_view kSpeakersName = "Speakers";
constexpr uint32_t kPrefillFrames = 3;
constexpr int32_t kMaxConcealedFrames = 3;
constexpr uint32_t kPlaybackBufferBytes = 2 * kFrameBytes;  // one frame to both channels
constexpr int kPlaybackBufferCount = 4;
constexpr platform::StreamFormat kPlaybackFormat{kSampleRate, 2};

extern bool g_prefilled KW_GUARDED_BY(g_rx_lock);
extern int32_t g_plc_count KW_GUARDED_BY(g_rx_lock);
extern int16_t g_last_good_frame[kFrameSamples] KW_GUARDED_BY(g_rx_lock);
extern std::atomic<float> g_rx_peak;  // level of the last played frame, 0..1

// Fills one stereo buffer (kPlaybackBufferBytes) from the ring. Called from the
// audio thread.
void fill_playback_buffer(uint8_t* out) KW_EXCLUDES(g_rx_lock);

// Called from the audio thread for each played buffer.
void host_aq_output_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

// Back to waiting for the prefill, with silence as the last frame.
void reset_playback_state() KW_EXCLUDES(g_rx_lock);

// The first device whose name contains `name` (case-sensitive) and that has output
// channels, and input channels when asked for.
bool find_device_by_name(std::string_view name, platform::AudioDeviceID* device,
                         std::string* uid, bool input_required);

// Moves the default output (and system-sound output) to the speakers when it is
// the given device, so the virtual microphone never plays the machine's sound.
void ensure_blackhole_never_hijacks_speakers(platform::AudioDeviceID device);

}  // namespace kw
