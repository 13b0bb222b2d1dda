#include "platform/linux/pulse/pulse_input_queue.h"

#include <algorithm>
#include <cstring>

namespace kw::linux_platform {

int PulseInputQueue::connect_locked(pa_stream* stream, const char* device) {
  pa_stream_set_read_callback(stream, &PulseInputQueue::on_read, this);
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = block_bytes();  // the server sends about every 10 ms
  return pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY);
}

void PulseInputQueue::on_read(pa_stream* stream, size_t, void* p) {
  auto* self = static_cast<PulseInputQueue*>(p);
  for (;;) {
    size_t readable = pa_stream_readable_size(stream);
    if (readable == 0 || readable == size_t(-1)) return;
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) return;
    if (!self->consume(stream, static_cast<const uint8_t*>(data), n)) return;
    pa_stream_drop(stream);
  }
}

bool PulseInputQueue::consume(pa_stream* stream, const uint8_t* data, size_t n) {
  while (n > 0) {
    platform::AudioBuffer* buffer = fifo_.front_queued();
    if (!buffer) return true;  // nowhere to put it: dropped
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
    fifo_.pop_queued();
    filled_ = 0;
    buffer->byte_size = size;
    callback_(*this, *buffer);  // hands it back with enqueue()
    if (stream_ != stream) return false;
  }
  return true;
}

}  // namespace kw::linux_platform
