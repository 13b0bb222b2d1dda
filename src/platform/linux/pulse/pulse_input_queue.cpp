/*
 * Cuts the chunks of a record stream into buffers for the owner's callback. on_read takes each
 * chunk, averages it to mono first if the stream's channel count differs from the queue's, and
 * passes it to consume, which fills the oldest queued buffer and hands it over when full. filled_
 * carries a partly filled buffer over to the next chunk. The callback can detach the stream, so
 * consume reports this and on_read returns at once, without using that stream again.
 */
#include "platform/linux/pulse/pulse_input_queue.h"

#include <algorithm>
#include <cstring>

namespace kw::linux_platform {

int PulseInputQueue::connect_locked(pa_stream* stream, const char* device) {
  pa_stream_set_read_callback(stream, &PulseInputQueue::on_read, this);
  pa_buffer_attr attr;
  // A value of -1 leaves the choice to the server; only maxlength and fragsize matter to a record
  // stream.
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  // The server sends about every 10 ms. pipewire-pulse makes a fragment its node
  // latency: 10 ms would run the graph at its 256-frame quantum, whose missed
  // cycles put 256 zeros into the capture; 512 frames play exact.
  attr.fragsize = connection().on_pipewire()
                      ? kPipeWireQuantumFrames * frame_bytes()
                      : block_bytes();
  return pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY);
}

uint32_t PulseInputQueue::stream_channels_locked() const {
  const uint32_t device = device_channels_locked();
  // A mono queue takes the device's count only from 2 to PA_CHANNELS_MAX; otherwise the queue's
  // own count stands.
  return channels_ == 1 && device > 1 && device <= PA_CHANNELS_MAX ? device : channels_;
}

size_t PulseInputQueue::downmix(const uint8_t* data, size_t frames, uint32_t from) {
  for (size_t f = 0; f < frames; ++f) {
    int32_t sum = 0;
    for (uint32_t c = 0; c < from; ++c) {
      int16_t sample;
      std::memcpy(&sample, data + 2 * (f * from + c), 2);
      sum += sample;
    }
    // The cast keeps the division signed: with an unsigned divisor a negative sum would become a
    // huge value. The result rounds toward zero, so -3 and -4 give -3.
    auto mono = int16_t(sum / int32_t(from));
    std::memcpy(downmixed_.data() + 2 * f, &mono, 2);
  }
  return 2 * frames;
}

void PulseInputQueue::on_read(pa_stream* stream, size_t, void* p) {
  auto* self = static_cast<PulseInputQueue*>(p);
  const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
  const uint32_t from = format ? format->channels : self->channels_;
  for (;;) {
    size_t readable = pa_stream_readable_size(stream);
    if (readable == 0 || readable == size_t(-1)) return;
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) return;
    if (from == self->channels_ || from == 0) {
      if (!self->consume(stream, static_cast<const uint8_t*>(data), n)) return;
    } else {
      // In pieces that fit the downmix buffer; a hole stays a hole, in mono bytes.
      const size_t in_frame = 2 * size_t(from);
      // Input bytes that fill the buffer once: for stereo, 4096 / 2 * 4 = 8192. The loop leaves
      // out a trailing partial frame.
      const size_t step = self->downmixed_.size() / 2 * in_frame;
      for (size_t at = 0; at + in_frame <= n; at += step) {
        size_t frames = std::min(step, n - at) / in_frame;
        const auto* in = static_cast<const uint8_t*>(data);
        bool ok = in ? self->consume(stream, self->downmixed_.data(),
                                     self->downmix(in + at, frames, from))
                     : self->consume(stream, nullptr, 2 * frames);
        if (!ok) return;
      }
    }
    // Holes need the drop too, or the next peek would return the same chunk.
    pa_stream_drop(stream);
  }
}

bool PulseInputQueue::consume(pa_stream* stream, const uint8_t* data, size_t n) {
  while (n > 0) {
    platform::AudioBuffer* buffer = fifo_.front_queued();
    if (!buffer) return true;  // nowhere to put it: dropped
    // A buffer smaller than a block is filled to its last whole frame: with 2-byte frames, a
    // capacity of 501 gives 500.
    uint32_t size = std::min(block_bytes(), buffer->capacity - buffer->capacity % frame_bytes());
    if (size == 0) return true;
    size_t take = std::min(n, size - filled_);
    if (data) {
      std::memcpy(buffer->data + filled_, data, take);
      data += take;
    } else {
      std::memset(buffer->data + filled_, 0, take);
    }
    filled_ += take;
    n -= take;
    if (filled_ < size) continue;
    // The pop and the reset come before the callback, which may enqueue this buffer again; filled_
    // must by then count for the next one.
    fifo_.pop_queued();
    filled_ = 0;
    buffer->byte_size = size;
    callback_(*this, *buffer);  // hands it back with enqueue()
    if (stream_ != stream) return false;
  }
  return true;
}

}  // namespace kw::linux_platform
