// Capture: a record stream whose odd-sized chunks are cut into exact 10 ms buffers
// (960 bytes at 48 kHz mono). Each chunk fills the oldest enqueued buffer; a full one
// leaves the queue and goes to the callback, which hands it back with enqueue().
// Data that finds no enqueued buffer is dropped. A hole in the stream counts as
// silence, so the 10 ms cadence holds.
//
// A mono queue on a device with more channels records all of them and averages
// them itself: PulseAudio averages when it downmixes, but PipeWire (through
// pipewire-pulse) sums at -3 dB each, so a stereo microphone with the same signal
// on both channels would come out 1.41 times too loud and clip. Averaged here,
// equal channels give exactly their own samples on both servers.
#pragma once

#include <array>

#include "platform/linux/pulse/pulse_audio_queue.h"

namespace kw::linux_platform {

class PulseInputQueue final : public PulseAudioQueue {
 public:
  PulseInputQueue(std::shared_ptr<PulseDevices> devices, const platform::StreamFormat& format,
                  platform::AudioQueueCallback callback)
      : PulseAudioQueue(std::move(devices), true, format, callback) {}
  ~PulseInputQueue() override { stop(); }

 private:
  int connect_locked(pa_stream* stream, const char* device) override;
  void reset_locked() override { filled_ = 0; }
  uint32_t stream_channels_locked() const override;
  static void on_read(pa_stream* stream, size_t bytes, void* self);
  // Takes n bytes (null data: silence); false once the stream was detached meanwhile.
  bool consume(pa_stream* stream, const uint8_t* data, size_t n);

  // Averages whole frames of `from` channels into mono samples in downmixed_;
  // the mono bytes written.
  size_t downmix(const uint8_t* data, size_t frames, uint32_t from);

  size_t filled_ = 0;  // bytes already in the oldest enqueued buffer
  std::array<uint8_t, 4096> downmixed_{};  // on the PulseAudio thread only
};

}  // namespace kw::linux_platform
