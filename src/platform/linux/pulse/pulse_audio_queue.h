// What the capture and playback queues share: their buffers, the device binding, and
// a PulseAudio stream created by start() and destroyed by stop().
//
// stop() takes the main-loop lock, which the PulseAudio thread holds while it runs a
// callback, and detaches the stream under it: when it returns no callback runs or
// will run. A started queue whose server went away is silent until the connection
// is back, then opens its stream again by itself: its owner keeps the handle and
// expects it to play on. Callbacks run on the PulseAudio thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_buffer_fifo.h"
#include "platform/linux/pulse/pulse_devices.h"

namespace kw::linux_platform {

class PulseAudioQueue : public platform::AudioQueue {
 public:
  static constexpr std::chrono::milliseconds kStartTimeout{2000};

  PulseAudioQueue(std::shared_ptr<PulseDevices> devices, bool input,
                  const platform::StreamFormat& format, platform::AudioQueueCallback callback);
  ~PulseAudioQueue() override;

  // Binds the queue to the device's source (input) or sink (output); false when the
  // device is unknown or lacks that direction. Unbound queues use the default one.
  bool set_current_device(const std::string& uid) override;
  platform::AudioBuffer* allocate_buffer(uint32_t capacity) override;
  bool enqueue(platform::AudioBuffer& buffer) override;
  // False without a server, for a device that is gone, or when the stream does not
  // get ready within kStartTimeout.
  bool start() override;
  void stop() override;

 protected:
  // Bytes of one frame (all channels) and of 10 ms.
  uint32_t frame_bytes() const { return 2 * channels_; }
  uint32_t block_bytes() const { return frame_bytes() * (rate_ / 100); }

  // With the loop lock: set the data callbacks and connect the stream to `device`
  // (null: the default); negative on failure.
  virtual int connect_locked(pa_stream* stream, const char* device) = 0;
  // With the loop lock, after the stream was detached: forget partial work.
  virtual void reset_locked() {}

  PulseConnection& connection() { return devices_->connection(); }

  const std::shared_ptr<PulseDevices> devices_;
  const bool input_;
  const uint32_t rate_;
  const uint32_t channels_;
  const platform::AudioQueueCallback callback_;
  PulseBufferFifo fifo_;
  pa_stream* stream_ = nullptr;  // with the loop lock

 private:
  static void on_state(pa_stream* stream, void* self);
  // With the loop lock: a new stream, connected; false when it could not be made.
  bool open_stream_locked();
  void detach_locked();
  // With the loop lock, when the connection is ready again.
  void reopen_locked();

  std::string device_;  // bound source or sink name; empty for the default
  bool started_ = false;  // from a successful start() to stop(); with the loop lock
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;  // under the connection's signal()
};

}  // namespace kw::linux_platform
