// Plays the jitter ring into the virtual microphone: a 3-frame prefill, real frames
// to both channels, up to three concealment frames at 2/3 of the one before, then
// silence until the ring fills again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw {

constexpr std::string_view kVirtualMicName = "BlackHole 2ch";
constexpr std::string_view kSpeakersName = "Speakers";
constexpr uint32_t kPrefillFrames = 3;
constexpr int32_t kMaxConcealedFrames = 3;
constexpr uint32_t kPlaybackBufferBytes = 1920;
constexpr int kPlaybackBufferCount = 4;
constexpr platform::StreamFormat kPlaybackFormat{48000.0, 2};

// Playback state, guarded by g_rx_lock (g_rx_peak is atomic).
extern bool g_prefilled;
extern int32_t g_plc_count;
extern int16_t g_last_good_frame[kFrameSamples];
extern std::atomic<float> g_rx_peak;

// Fills one 1920-byte stereo buffer from the ring.
void fill_playback_buffer(uint8_t* out);

void host_aq_output_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

// The first device whose name contains `name` (case-sensitive) and that has output
// channels, and input channels when asked for.
bool find_device_by_name(std::string_view name, platform::AudioDeviceID* device,
                         std::string* uid, bool input_required);

// Moves the default output (and system-sound output) to the speakers when it is
// the given device, so the virtual microphone never plays the machine's sound.
void ensure_blackhole_never_hijacks_speakers(platform::AudioDeviceID device);

}  // namespace kw
