// What the capture and playback queues share: their buffers, the device binding, and
// a PulseAudio stream opened by start() and destroyed by stop().
//
// start() returns at once: the stream gets ready in the background (a sleeping null
// sink can take two seconds, a busy server longer), and the main thread that starts
// it must not wait for that. A started queue whose stream fails, or whose server
// went away, is silent and opens its stream again by itself (every second, and as
// soon as the server is back): its owner keeps the handle and expects it to play on.
//
// pause() ends the stream but keeps the queue's buffers and binding; start() opens
// a new one. Not a cork: the server counts a corked stream's latency request, so a
// null sink would go on mixing silence in 10 ms blocks for it, while a sink with no
// stream rests (2 s blocks), and the first stream to come back resets its clock
// and plays at once. Both return at once.
//
// stop() takes the main-loop lock, which the PulseAudio thread holds while it runs a
// callback, and detaches the stream under it: when it returns no callback runs or
// will run. Callbacks run on the PulseAudio thread.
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
  static constexpr std::chrono::milliseconds kRetryDelay{1000};
  // The smallest PipeWire graph cycle at which our streams play and capture
  // exact; pipewire-pulse derives a stream's cycle from its buffer attributes.
  static constexpr uint32_t kPipeWireQuantumFrames = 512;

  PulseAudioQueue(std::shared_ptr<PulseDevices> devices, bool input,
                  const platform::StreamFormat& format, platform::AudioQueueCallback callback);
  ~PulseAudioQueue() override;

  // Binds the queue to the device's source (input) or sink (output); false when the
  // device is unknown or lacks that direction. Unbound queues use the default one.
  bool set_current_device(const std::string& uid) override;
  platform::AudioBuffer* allocate_buffer(uint32_t capacity) override;
  bool enqueue(platform::AudioBuffer& buffer) override;
  // Called on the main thread; does not wait for the server. False only when the
  // stream cannot even be asked for (no server, a format it cannot take).
  bool start() override;
  bool pause() override;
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
  // With the loop lock: the channels the stream is opened with (the queue's own).
  virtual uint32_t stream_channels_locked() const { return channels_; }

  PulseConnection& connection() { return devices_->connection(); }
  // The bound device's channel count as last read, 0 for the default device.
  uint32_t device_channels_locked() const { return device_.empty() ? 0 : device_channels_; }

  const std::shared_ptr<PulseDevices> devices_;
  const bool input_;
  const uint32_t rate_;
  const uint32_t channels_;
  const platform::AudioQueueCallback callback_;
  PulseBufferFifo fifo_;
  pa_stream* stream_ = nullptr;  // with the loop lock

 private:
  static void on_state(pa_stream* stream, void* self);
  static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  // The state callback of a stream detached while the server was creating it.
  static void end_when_created(pa_stream* stream, void*);
  // With the loop lock: a new stream, connecting; false when it could not be asked for.
  bool open_stream_locked();
  void detach_locked();
  // With the loop lock: when the connection is ready again, or the retry is due.
  void reopen_locked();

  std::string device_;  // bound source or sink name; empty for the default; with the loop lock
  uint32_t device_channels_ = 0;  // its channels when the table was read; with the loop lock
  bool started_ = false;  // from a successful start() to stop(); with the loop lock
  bool paused_ = false;   // started, without a stream; with the loop lock
  pa_time_event* retry_ = nullptr;  // opens a failed stream again; with the loop lock
};

}  // namespace kw::linux_platform
