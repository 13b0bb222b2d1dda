#include "platform/linux/pulse/pulse_output_queue.h"

#include "platform/linux/rtkit/rtkit_realtime.h"

namespace kw::linux_platform {

int PulseOutputQueue::connect_locked(pa_stream* stream, const char* device) {
  pa_stream_set_write_callback(stream, &PulseOutputQueue::on_write, this);
  last_request_ = {};  // a new stream: the time it was paused is no wait
  pa_stream_set_underflow_callback(stream, &PulseOutputQueue::on_underflow, this);
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  const bool pipewire = connection().on_pipewire();
  attr.minreq = block_bytes();
  attr.tlength = pipewire ? 2 * attr.minreq + 2 * kPipeWireQuantumFrames * frame_bytes()
                          : kTargetBlocks * block_bytes();
  attr.prebuf = (pipewire ? kPipeWirePrebufBlocks : kPrebufBlocks) * block_bytes();
  attr.fragsize = uint32_t(-1);
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                 PA_STREAM_INTERPOLATE_TIMING |
                                 (device ? PA_STREAM_DONT_MOVE : 0));
  return pa_stream_connect_playback(stream, device, &attr, flags, nullptr, nullptr);
}

bool PulseOutputQueue::enqueue(platform::AudioBuffer& buffer) {
  if (!fifo_.enqueue(buffer)) return false;
  // Inside the callback the running pump writes it; from another thread, write it
  // now if the server waits for data.
  PulseConnection::LoopLock lock(connection());
  pump_locked();
  return true;
}

std::optional<uint64_t> PulseOutputQueue::latency_usec() {
  PulseConnection::LoopLock lock(connection());
  pa_usec_t usec = 0;
  int negative = 0;
  if (!stream_ || pa_stream_get_latency(stream_, &usec, &negative) < 0) return std::nullopt;
  return negative ? 0 : usec;
}

void PulseOutputQueue::on_write(pa_stream*, size_t, void* p) {
  // The server asks again when 10 ms are left: a busy machine must not keep this
  // thread from answering (asked once per thread).
  make_thread_realtime();
  auto* self = static_cast<PulseOutputQueue*>(p);
  const auto now = std::chrono::steady_clock::now();
  if (self->last_request_ != std::chrono::steady_clock::time_point{}) {
    auto gap = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_request_).count());
    if (gap > self->longest_gap_usec_.load(std::memory_order_relaxed))
      self->longest_gap_usec_.store(gap, std::memory_order_relaxed);
  }
  self->last_request_ = now;
  self->pump_locked();
}

void PulseOutputQueue::on_underflow(pa_stream*, void* p) {
  static_cast<PulseOutputQueue*>(p)->underruns_.fetch_add(1, std::memory_order_relaxed);
}

void PulseOutputQueue::pump_locked() {
  if (pumping_ || !stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  pumping_ = true;
  const bool on_loop_thread = connection().in_loop_thread();
  pa_stream* stream = stream_;
  size_t writable = pa_stream_writable_size(stream);
  if (writable == size_t(-1)) writable = 0;
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
  size_t target = attr ? attr->tlength : kTargetBlocks * block_bytes();
  size_t empties = 0;  // buffers that brought nothing to play
  while (stream_ == stream && empties <= PulseBufferFifo::kMaxBuffers) {
    if (platform::AudioBuffer* buffer = fifo_.front_queued()) {
      size_t n = buffer->byte_size - buffer->byte_size % frame_bytes();
      // Whole buffers only, and no more than asked for (beyond the target length
      // it would only add latency), unless a buffer is larger than that length.
      if (n > writable && writable < target) break;
      fifo_.pop_queued();
      if (n == 0) {
        ++empties;
      } else if (pa_stream_write(stream, buffer->data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        fifo_.push_played(*buffer);
        break;
      } else {
        writable = n >= writable ? 0 : writable - n;
        empties = 0;
      }
      fifo_.push_played(*buffer);
      continue;
    }
    // Nothing enqueued: the owner refills a played buffer just in time, when a
    // whole block fits; callbacks come on the PulseAudio thread only.
    if (writable < block_bytes() || !on_loop_thread) break;
    platform::AudioBuffer* played = fifo_.pop_played();
    if (!played) break;
    callback_(*this, *played);  // the owner refills it and enqueues it again
  }
  pumping_ = false;
}

}  // namespace kw::linux_platform
