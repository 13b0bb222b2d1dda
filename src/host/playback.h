// Plays the jitter ring into the virtual microphone: a 3-frame prefill, real frames
// to both channels, up to three concealment frames at 2/3 of the one before, then
// silence until the ring fills again. What the ring holds beyond its prefill (a
// slow stream start, a stall, a burst, a fast Sender clock) is removed without
// cutting sound (host/latency_tuner.h), so it leaves no lasting delay.
// While no audio arrives the queue is paused, so the sound server rests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/latency_tuner.h"
#include "host/receiver.h"
#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw {

constexpr std::string_view kVirtualMicName = "BlackHole 2ch";
constexpr std::string_view kSpeakersName = "Speakers";
constexpr int32_t kMaxConcealedFrames = 3;
constexpr uint32_t kPlaybackBufferBytes = 2 * kFrameBytes;  // one frame to both channels
constexpr int kPlaybackBufferCount = 4;
constexpr platform::StreamFormat kPlaybackFormat{kSampleRate, 2};

extern bool g_prefilled KW_GUARDED_BY(g_rx_lock);
extern int32_t g_plc_count KW_GUARDED_BY(g_rx_lock);
extern int16_t g_last_good_frame[kFrameSamples] KW_GUARDED_BY(g_rx_lock);
// Removes excess latency and bounds the ring (the receiver asks it for the cap).
extern LatencyTuner g_latency_tuner KW_GUARDED_BY(g_rx_lock);
// Buffers played faster to remove excess, since the process started.
inline uint64_t sped_up_buffers() KW_EXCLUDES(g_rx_lock) {
  MutexLock lock(g_rx_lock);
  return g_latency_tuner.sped_up_buffers();
}
extern std::atomic<float> g_rx_peak;  // level of the last played frame, 0..1

// The started playback queue, for pausing and resuming it. Taken before the
// queue's own locks and never on the audio thread, so it is held across the
// queue's pause() and start(), and the queue cannot go away meanwhile.
extern Mutex g_playback_lock;
extern platform::AudioQueue* g_playback_queue KW_GUARDED_BY(g_playback_lock);
extern bool g_playback_paused KW_GUARDED_BY(g_playback_lock);

// Fills one stereo buffer (kPlaybackBufferBytes) from the ring. Called from the
// audio thread.
void fill_playback_buffer(uint8_t* out) KW_EXCLUDES(g_rx_lock);

// Called from the audio thread for each played buffer.
void host_aq_output_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

// Back to waiting for the prefill, with silence as the last frame, no depth
// history and no playback queue.
void reset_playback_state() KW_EXCLUDES(g_rx_lock, g_playback_lock);

// Hands the started playback queue over, paused until a datagram arrives, or
// takes it back (null) before it is stopped. Main thread.
void set_playback_queue(platform::AudioQueue* queue) KW_EXCLUDES(g_playback_lock);

// Resumes the paused playback when a datagram was accepted, and pauses it again
// once audio has stopped arriving (audio_arriving): playing silence only keeps
// the sound server busy. The frame that resumed it waits in the ring for the
// prefill as always. Called from the receiver thread after every receive,
// datagram or time-out.
void follow_audio_arrival(bool accepted, int64_t now) KW_EXCLUDES(g_playback_lock);

// The first device whose name contains `name` (case-sensitive) and that has output
// channels, and input channels when asked for.
bool find_device_by_name(std::string_view name, platform::AudioDeviceID* device,
                         std::string* uid, bool input_required);

// Moves the default output (and system-sound output) to the speakers when it is
// the given device, so the virtual microphone never plays the machine's sound.
void ensure_blackhole_never_hijacks_speakers(platform::AudioDeviceID device);

}  // namespace kw
