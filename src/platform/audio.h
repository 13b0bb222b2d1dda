// Audio devices and audio queues, in the system's own terms: numeric device ids,
// names, unique ids, transport types, per-scope channel counts, the default input
// and output, and queues that circulate fixed buffers through one callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::platform {

using AudioDeviceID = uint32_t;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
constexpr uint32_t kTransportVirtual = fourcc("virt");

enum class AudioScope { Input, Output };
enum class DefaultDevice { Input, Output, SystemOutput };

// Signed 16-bit packed little-endian linear PCM; only the rate and channel count vary.
struct StreamFormat {
  double sample_rate;
  uint32_t channels;
};

struct AudioBuffer {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t byte_size = 0;  // bytes of audio held (input) or to play (output)
};

class AudioQueue;

// Input queues call back with a filled buffer; output queues with a played one to
// refill. Either way the callback hands the buffer back with enqueue().
using AudioQueueCallback = void (*)(AudioQueue& queue, AudioBuffer& buffer);

class AudioQueue {
 public:
  virtual ~AudioQueue() = default;  // disposes immediately; no callback follows
  virtual bool set_current_device(const std::string& uid) = 0;
  virtual AudioBuffer* allocate_buffer(uint32_t capacity) = 0;  // null on failure
  virtual bool enqueue(AudioBuffer& buffer) = 0;
  virtual bool start() = 0;  // also resumes a paused queue
  // Stops playing (or recording) and calling back but keeps the enqueued buffers,
  // so the device can rest; start() resumes. False when the queue is not started.
  virtual bool pause() = 0;
  virtual void stop() = 0;  // immediate: when it returns no callback is running
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual std::optional<std::vector<AudioDeviceID>> device_ids() = 0;
  virtual std::optional<std::string> name(AudioDeviceID device) = 0;
  virtual std::optional<std::string> uid(AudioDeviceID device) = 0;
  virtual std::optional<uint32_t> transport_type(AudioDeviceID device) = 0;
  // Channel count of each stream buffer in the scope; empty when the device has none.
  virtual std::optional<std::vector<uint32_t>> stream_channels(AudioDeviceID device,
                                                                AudioScope scope) = 0;
  virtual std::optional<AudioDeviceID> default_device(DefaultDevice which) = 0;
  virtual bool set_default_device(DefaultDevice which, AudioDeviceID device) = 0;
  virtual std::unique_ptr<AudioQueue> new_input_queue(const StreamFormat& format,
                                                      AudioQueueCallback callback) = 0;
  virtual std::unique_ptr<AudioQueue> new_output_queue(const StreamFormat& format,
                                                       AudioQueueCallback callback) = 0;
  // Raises the calling thread above ordinary ones where the system allows, short of
  // real time: for a thread that playback waits on but that the network feeds (a
  // flood must not let it starve the machine). Nothing happens where it may not.
  virtual void raise_network_audio_thread() {}
};

}  // namespace kw::platform
