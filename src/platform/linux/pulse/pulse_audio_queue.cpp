/*
 * Runs the life of one PulseAudio stream for a queue. start() opens it, a failure or a returning
 * server leads to reopen_locked(), and pause(), stop() and the destructor take it down through
 * detach_locked(). The stream and the started and paused flags are touched only with the main-loop
 * lock held, which the callbacks already have. Buffers go through fifo_, which has its own lock,
 * so they can be allocated and enqueued with or without a stream.
 */
#include "platform/linux/pulse/pulse_audio_queue.h"

namespace kw::linux_platform {

// The rate is tested before it is cast; one out of range becomes 0, which start() refuses.
PulseAudioQueue::PulseAudioQueue(std::shared_ptr<PulseDevices> devices, bool input,
                                 const platform::StreamFormat& format,
                                 platform::AudioQueueCallback callback)
    : devices_(std::move(devices)),
      input_(input),
      rate_(format.sample_rate > 0 && format.sample_rate < 1e6 ? uint32_t(format.sample_rate) : 0),
      channels_(format.channels),
      callback_(callback) {
  PulseConnection::LoopLock lock(connection());
  // The hook opens nothing until start() has succeeded, because reopen_locked() checks started_
  // first.
  connection().set_ready_hook_locked(this, [this] { reopen_locked(); });
  retry_ = connection().new_timer_locked(&PulseAudioQueue::on_retry, this);
}

PulseAudioQueue::~PulseAudioQueue() {
  // The hook and the timer both hold a bare `this`, so they go under the lock, before the members
  // do. Called from here, detach_locked() reaches this class's empty reset_locked(), as the
  // derived part is already gone.
  PulseConnection::LoopLock lock(connection());
  connection().clear_ready_hook_locked(this);
  connection().free_timer_locked(retry_);
  started_ = false;
  detach_locked();
}

bool PulseAudioQueue::set_current_device(const std::string& uid) {
  auto endpoint = devices_->endpoint_for_uid(uid, input_);
  if (!endpoint) return false;
  PulseConnection::LoopLock lock(connection());
  // Used by the next stream that is opened; one already running keeps its device.
  device_ = endpoint->name;
  device_channels_ = endpoint->channels;
  return true;
}

platform::AudioBuffer* PulseAudioQueue::allocate_buffer(uint32_t capacity) {
  return fifo_.allocate(capacity);
}

bool PulseAudioQueue::enqueue(platform::AudioBuffer& buffer) { return fifo_.enqueue(buffer); }

bool PulseAudioQueue::start() {
  // The rate must be a multiple of 100 so that 10 ms is a whole number of frames: 44100 gives 441,
  // while 11025 is refused.
  if (!callback_ || rate_ == 0 || rate_ % 100 != 0 || channels_ == 0 ||
      channels_ > PA_CHANNELS_MAX)
    return false;
  PulseConnection::LoopLock lock(connection());
  if (started_) {  // already opening, playing or retrying; or paused
    if (paused_) {
      // Still true when this opening fails, since the retry or the ready hook then takes over.
      paused_ = false;
      reopen_locked();
    }
    return true;
  }
  detach_locked();
  // A first opening that fails leaves started_ false, so neither the hook nor the timer tries
  // again behind the caller's back.
  started_ = open_stream_locked();
  return started_;
}

bool PulseAudioQueue::pause() {
  PulseConnection::LoopLock lock(connection());
  if (!started_) return false;
  // Keeps reopen_locked() from opening a stream during the pause, while started_ stays true for
  // start() to resume from.
  paused_ = true;
  detach_locked();
  return true;
}

bool PulseAudioQueue::open_stream_locked() {
  PulseConnection& c = connection();
  pa_context* context = c.ready_context();
  if (!context) return false;
  const uint32_t channels = stream_channels_locked();
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, rate_, uint8_t(channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(context, input_ ? "Kestrowin capture" : "Kestrowin playback",
                          &sample_format, &map);
  if (!stream_) return false;
  pa_stream_set_state_callback(stream_, &PulseAudioQueue::on_state, this);
  if (connect_locked(stream_, device_.empty() ? nullptr : device_.c_str()) < 0) {
    detach_locked();
    return false;
  }
  return true;
}

void PulseAudioQueue::reopen_locked() {
  // A timer armed before stop() or pause() may still fire; this makes it do nothing.
  if (!started_ || paused_) return;
  detach_locked();
  // Without a server the connection's ready hook opens it when the server is back.
  if (!open_stream_locked() && connection().ready_context())
    connection().arm_timer_locked(retry_, kRetryDelay);
}

void PulseAudioQueue::stop() {
  PulseConnection::LoopLock lock(connection());
  started_ = paused_ = false;
  detach_locked();
}

void PulseAudioQueue::on_state(pa_stream* stream, void* p) {
  // Only arms the timer: the ended stream stays in stream_ until reopen_locked() replaces it.
  auto* self = static_cast<PulseAudioQueue*>(p);
  pa_stream_state_t state = pa_stream_get_state(stream);
  // A stream that ends while the server is there (its device went away, the server
  // refused it) is tried again; one lost with its server waits for the ready hook.
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->started_ &&
      self->connection().ready_context())
    self->connection().arm_timer_locked(self->retry_, kRetryDelay);
}

void PulseAudioQueue::on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
  static_cast<PulseAudioQueue*>(p)->reopen_locked();
}

void PulseAudioQueue::detach_locked() {
  if (!stream_) return;
  // The callbacks go first, so that nothing libpulse does with this stream later reaches the
  // queue.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    // No disconnect before the server has answered (libpulse refuses it), and the
    // stream it creates would stay: it ends itself then, keeping our reference.
    pa_stream_set_state_callback(stream_, &PulseAudioQueue::end_when_created, nullptr);
  } else {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  stream_ = nullptr;
  reset_locked();
}

// Gets no queue pointer, since the queue may be gone by now. A stream that becomes ready passes
// through here twice: once to disconnect, once to drop the last reference we hold.
void PulseAudioQueue::end_when_created(pa_stream* stream, void*) {
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    pa_stream_disconnect(stream);  // terminated when the server confirms
  } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
  }
}

}  // namespace kw::linux_platform
