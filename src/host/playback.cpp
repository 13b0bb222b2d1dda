/*
 * Each callback from the audio queue fills one buffer under g_rx_lock and is in one of three
 * states: waiting for the prefill, playing frames, or covering a dry ring with fading copies of
 * the last frame. The receiver thread pauses and resumes the queue under a separate lock,
 * g_playback_lock, which the callback does not take. Attaching finds the virtual microphone by
 * name, moves the default output off it where another device is found, then primes and starts a
 * queue before handing it over.
 */
#include "host/playback.h"

#include <cmath>
#include <cstring>

#include "app/kestrowin_delegate.h"
#include "host/receiver.h"

namespace kw {

bool g_prefilled = false;
int32_t g_plc_count = 0;
int16_t g_last_good_frame[kFrameSamples];
LatencyTuner g_latency_tuner;
std::atomic<float> g_rx_peak{0.0f};
Mutex g_playback_lock;
platform::AudioQueue* g_playback_queue = nullptr;
bool g_playback_paused = false;

namespace {

constexpr size_t kDeviceNameLimit = 255;

inline void write_stereo(uint8_t* out, size_t i, int16_t s) {
  store_le16(out + 4 * i, s);
  store_le16(out + 4 * i + 2, s);
}

uint32_t total_channels(platform::AudioDeviceID device, platform::AudioScope scope) {
  auto channels = platform::current().audio->stream_channels(device, scope);
  uint32_t sum = 0;
  // Channels that cannot be read count as 0, so such a device fails the callers' channel tests.
  if (channels)
    for (uint32_t c : *channels) sum += c;
  return sum;
}

}  // namespace

void reset_playback_state() {
  // Takes and releases g_playback_lock before g_rx_lock is locked, so the two are not nested here.
  set_playback_queue(nullptr);
  MutexLock lock(g_rx_lock);
  g_prefilled = false;
  g_plc_count = 0;
  std::memset(g_last_good_frame, 0, sizeof g_last_good_frame);
  g_latency_tuner.reset();
  g_rx_peak = 0.0f;
}

void set_playback_queue(platform::AudioQueue* queue) {
  MutexLock lock(g_playback_lock);
  g_playback_queue = queue;
  // A null queue is not paused. If pause() fails the flag stays false, and follow_audio_arrival
  // tries again once audio is no longer arriving.
  g_playback_paused = queue && queue->pause();
}

void follow_audio_arrival(bool accepted, int64_t now) {
  MutexLock lock(g_playback_lock);
  if (!g_playback_queue) return;
  // A failed start() leaves the flag set, so the next accepted datagram tries again. A refused one
  // never resumes the playback.
  if (g_playback_paused && accepted)
    g_playback_paused = !g_playback_queue->start();
  else if (!g_playback_paused && !audio_arriving(now))
    g_playback_paused = g_playback_queue->pause();
}

void fill_playback_buffer(uint8_t* out) {
  MutexLock lock(g_rx_lock);
  // Tested before the frame is taken, so the buffer that finds the prefill complete already plays
  // sound. The tuner needs the depth from before that first frame is removed.
  if (!g_prefilled && g_buffered >= kPrefillFrames) {
    g_prefilled = true;
    g_plc_count = 0;
    g_latency_tuner.start(g_buffered);
  }
  float peak = 0.0f;
  int16_t frame[kFrameSamples];
  if (g_prefilled && g_latency_tuner.next(frame)) {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      int16_t s = frame[i];
      g_last_good_frame[i] = s;
      write_stereo(out, i, s);
      peak = std::fmax(peak, std::fabs(float(s)) * kLevelScale);
    }
    g_rx_peak.store(peak, std::memory_order_relaxed);
    // A real frame ends concealment at once, without a new prefill, and the next gap gets its full
    // count of concealed frames.
    g_plc_count = 0;
  } else if (g_prefilled && g_plc_count < kMaxConcealedFrames) {
    ++g_plc_count;
    for (size_t i = 0; i < kFrameSamples; ++i) {
      // The faded sample is stored back, so the fade compounds from buffer to buffer: 3000 plays
      // as 2000, then 1333, then 888, and the buffer after that is silent.
      int16_t s = int16_t((2 * int32_t(g_last_good_frame[i])) / 3);
      g_last_good_frame[i] = s;
      write_stereo(out, i, s);
      peak = std::fmax(peak, std::fabs(float(s)) * kLevelScale);
    }
    g_rx_peak.store(peak, std::memory_order_relaxed);
  } else {
    // Only a playback that had begun is reset, with the plain cap for its refill. Resetting while
    // the first prefill is awaited would take away the room for a start-up backlog.
    if (g_prefilled) g_latency_tuner.reset(LatencyTuner::Playback::kRunning);
    g_prefilled = false;
    g_rx_peak.store(0.0f, std::memory_order_relaxed);
    std::memset(out, 0, kPlaybackBufferBytes);
  }
}

void host_aq_output_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer) {
  fill_playback_buffer(buffer.data);
  // Set on every pass, because the buffers are first enqueued with a size of 0.
  buffer.byte_size = kPlaybackBufferBytes;
  queue.enqueue(buffer);
}

bool find_device_by_name(std::string_view name, platform::AudioDeviceID* device,
                         std::string* uid, bool input_required) {
  auto& audio = *platform::current().audio;
  auto ids = audio.device_ids();
  if (!ids) return false;
  for (platform::AudioDeviceID id : *ids) {
    auto device_name = audio.name(id);
    if (!device_name || device_name->size() > kDeviceNameLimit) continue;
    if (device_name->find(name) == std::string::npos) continue;
    if (input_required && total_channels(id, platform::AudioScope::Input) == 0) continue;
    if (total_channels(id, platform::AudioScope::Output) == 0) continue;
    auto device_uid = audio.uid(id);
    // A device without a readable uid is passed over and the search goes on. The results are
    // written only once every test has passed, so a failed search leaves the caller's values
    // untouched.
    if (!device_uid) continue;
    *device = id;
    if (uid) *uid = std::move(*device_uid);
    return true;
  }
  return false;
}

namespace {
// Few sound servers name an output "Speakers"; the first output that is a piece of
// hardware (not a virtual device) is the next best place for the sound to go.
bool find_hardware_output(platform::AudioDeviceID except, platform::AudioDeviceID* device) {
  auto& audio = *platform::current().audio;
  auto ids = audio.device_ids();
  if (!ids) return false;
  for (platform::AudioDeviceID id : *ids) {
    if (id == except) continue;
    auto transport = audio.transport_type(id);
    // An unknown transport is treated like a virtual one: the device is not chosen.
    if (!transport || *transport == platform::kTransportVirtual) continue;
    if (total_channels(id, platform::AudioScope::Output) == 0) continue;
    *device = id;
    return true;
  }
  return false;
}
}  // namespace

void ensure_blackhole_never_hijacks_speakers(platform::AudioDeviceID device) {
  auto& audio = *platform::current().audio;
  auto output = audio.default_device(platform::DefaultDevice::Output);
  if (!output || *output != device) return;
  platform::AudioDeviceID speakers = 0;
  // The hardware search runs only when the name finds nothing. If both fail, the default output
  // stays as it is.
  if (!find_device_by_name(kSpeakersName, &speakers, nullptr, false) &&
      !find_hardware_output(device, &speakers))
    return;
  audio.set_default_device(platform::DefaultDevice::Output, speakers);
  audio.set_default_device(platform::DefaultDevice::SystemOutput, speakers);
}

void KestrowinDelegate::attachHostAudioQueueIfAvailable() {
  // Makes repeated calls harmless. Each early return below leaves hostOutputQueue unset, so a
  // later call can try again.
  if (hostOutputQueue) return;
  platform::AudioDeviceID device = 0;
  std::string uid;
  if (!find_device_by_name(kVirtualMicName, &device, &uid, true)) return;
  ensure_blackhole_never_hijacks_speakers(device);
  auto queue =
      platform::current().audio->new_output_queue(kPlaybackFormat, host_aq_output_callback);
  if (!queue || !queue->set_current_device(uid)) return;
  // Enqueued empty, only to be called back: the queue is paused until audio
  // arrives, and silence queued now would play ahead of the first frame.
  for (int i = 0; i < kPlaybackBufferCount; ++i) {
    if (auto* buffer = queue->allocate_buffer(kPlaybackBufferBytes)) {
      buffer->byte_size = 0;
      queue->enqueue(*buffer);
    }
  }
  if (!queue->start()) return;
  // Handed over only after start() succeeded, and paused there until audio arrives. The pointer is
  // read before the move below empties queue.
  set_playback_queue(queue.get());
  hostOutputQueue = std::move(queue);
}

}  // namespace kw
