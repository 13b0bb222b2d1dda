#include "platform/linux/pulse/pulse_audio_queue.h"

namespace kw::linux_platform {

PulseAudioQueue::PulseAudioQueue(std::shared_ptr<PulseDevices> devices, bool input,
                                 const platform::StreamFormat& format,
                                 platform::AudioQueueCallback callback)
    : devices_(std::move(devices)),
      input_(input),
      rate_(format.sample_rate > 0 && format.sample_rate < 1e6 ? uint32_t(format.sample_rate) : 0),
      channels_(format.channels),
      callback_(callback) {
  PulseConnection::LoopLock lock(connection());
  connection().set_ready_hook_locked(this, [this] { reopen_locked(); });
}

PulseAudioQueue::~PulseAudioQueue() {
  PulseConnection::LoopLock lock(connection());
  connection().clear_ready_hook_locked(this);
  started_ = false;
  detach_locked();
}

bool PulseAudioQueue::set_current_device(const std::string& uid) {
  auto endpoint = devices_->endpoint_for_uid(uid, input_);
  if (!endpoint) return false;
  device_ = *endpoint;
  return true;
}

platform::AudioBuffer* PulseAudioQueue::allocate_buffer(uint32_t capacity) {
  return fifo_.allocate(capacity);
}

bool PulseAudioQueue::enqueue(platform::AudioBuffer& buffer) { return fifo_.enqueue(buffer); }

bool PulseAudioQueue::start() {
  if (!callback_ || rate_ == 0 || rate_ % 100 != 0 || channels_ == 0 ||
      channels_ > PA_CHANNELS_MAX)
    return false;
  PulseConnection& c = connection();
  if (c.in_loop_thread()) return false;  // it would wait for itself
  {
    PulseConnection::LoopLock lock(c);
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
    detach_locked();  // a stream that died with its server
    if (!open_stream_locked()) return false;
  }
  c.answered_in_time(
      c.wait([this] { return state_ != PA_STREAM_CREATING; }, c.budget(kStartTimeout)));
  PulseConnection::LoopLock lock(c);
  started_ = stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!started_) detach_locked();
  return started_;
}

bool PulseAudioQueue::open_stream_locked() {
  PulseConnection& c = connection();
  pa_context* context = c.ready_context();
  if (!context) return false;
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, rate_, uint8_t(channels_)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(context, input_ ? "Kestrowin capture" : "Kestrowin playback",
                          &sample_format, &map);
  if (!stream_) return false;
  c.signal([this] { state_ = PA_STREAM_CREATING; });
  pa_stream_set_state_callback(stream_, &PulseAudioQueue::on_state, this);
  if (connect_locked(stream_, device_.empty() ? nullptr : device_.c_str()) < 0) {
    detach_locked();
    return false;
  }
  return true;
}

void PulseAudioQueue::reopen_locked() {
  if (!started_) return;
  detach_locked();
  open_stream_locked();  // on failure it stays silent until the next reconnect
}

void PulseAudioQueue::stop() {
  PulseConnection::LoopLock lock(connection());
  started_ = false;
  detach_locked();
}

void PulseAudioQueue::on_state(pa_stream* stream, void* p) {
  auto* self = static_cast<PulseAudioQueue*>(p);
  pa_stream_state_t state = pa_stream_get_state(stream);
  self->connection().signal([self, state] { self->state_ = state; });
}

void PulseAudioQueue::detach_locked() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  reset_locked();
}

}  // namespace kw::linux_platform
