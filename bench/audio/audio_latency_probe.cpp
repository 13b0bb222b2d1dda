/*
 * Plays clicks of known amplitude into one stream and finds them again in a recording of another,
 * noting the sample index of each at both ends. The stream callbacks do this work on the main
 * loops' threads and share their lists with the calling thread through a mutex. Both ends also
 * estimate the steady-clock time of their sample 0, which lets the caller turn a pair of indices
 * into a latency. A PulseLoop must outlive the player or detector built on it, as their
 * destructors still take its lock.
 */
#include "audio_latency_probe.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/linux/rtkit/rtkit_realtime.h"

namespace kw::bench {

namespace {

constexpr uint32_t kRate = 48000;
// The highest amplitude, 6000 + 1500 * 15 = 28500, still fits int16_t. An id comes round again
// after 16 clicks, at least 2.4 s later, which is beyond the 1 s within which the benchmark pairs
// a played click with a heard one.
constexpr int kIds = 16;
// Lies between silence and the lowest click amplitude, 6000.
constexpr int16_t kThreshold = 3000;
constexpr int kClickSamples = 4;

// Works on its own copy because nth_element reorders it. With an even count it takes the upper of
// the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void on_context_state(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void on_stream_state(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

constexpr auto kTimingFlags = pa_stream_flags_t(
    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);

}  // namespace

// Player and detector both take their origins from this one clock; otherwise their difference
// would mean nothing.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Blocks until the context is ready or has failed. The wait gives up the loop's lock while it
// sleeps, so the loop's thread can run the state callback that wakes it. context_ is set only on
// success, which is what ok() reports.
PulseLoop::PulseLoop(const std::string& server) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(loop_);
  lock();
  pa_context* c = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kestrowin-latency-bench");
  pa_context_set_state_callback(c, on_context_state, loop_);
  if (pa_context_connect(c, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      pa_context_state_t state = pa_context_get_state(c);
      if (state == PA_CONTEXT_READY) {
        context_ = c;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
  }
  if (!context_) pa_context_unref(c);
  unlock();
}

PulseLoop::~PulseLoop() {
  lock();
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  unlock();
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The call is handed to the loop's own thread, since that is the one that runs the stream
// callbacks and is to be given priority.
void PulseLoop::make_realtime() {
  lock();
  pa_threaded_mainloop_once_unlocked(
      loop_, [](pa_threaded_mainloop*, void*) { linux_platform::make_thread_realtime(); },
      nullptr);
  unlock();
}

// The caller must hold the loop's lock and have set a state callback that signals this loop;
// without that signal the wait would not wake on a state change.
bool PulseLoop::wait_ready(pa_stream* stream) {
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

ClickPlayer::ClickPlayer(PulseLoop& loop, const std::string& sink) : loop_(loop) {
  scratch_.resize(kRate);
  clicks_.reserve(100000);
  origins_.reserve(1000000);
  loop_.lock();
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, 1};
  pa_stream* s = pa_stream_new(loop_.context(), "click player", &sample_format, nullptr);
  pa_stream_set_state_callback(s, on_stream_state, loop_.loop());
  pa_stream_set_write_callback(s, on_write, this);
  // 40 ms; no prebuffering, so an underrun skips samples instead of delaying the
  // rest, and every sample plays at the time its index says.
  pa_buffer_attr attr{uint32_t(-1), 4 * 960, 0, 960, uint32_t(-1)};
  // wait_ready() gives up the lock, so on_write() can run before stream_ is assigned; it therefore
  // uses the stream passed to it.
  if (pa_stream_connect_playback(s, sink.c_str(), &attr, kTimingFlags, nullptr, nullptr) >= 0 &&
      loop_.wait_ready(s))
    stream_ = s;
  else
    pa_stream_unref(s);
  loop_.unlock();
}

ClickPlayer::~ClickPlayer() {
  loop_.lock();
  if (stream_) {
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  loop_.unlock();
}

void ClickPlayer::on_write(pa_stream* s, size_t bytes, void* p) {
  auto* self = static_cast<ClickPlayer*>(p);
  // One call writes at most the 48000 samples, or one second, that scratch_ holds.
  size_t n = std::min(bytes / 2, self->scratch_.size());
  std::fill_n(self->scratch_.begin(), n, int16_t(0));
  for (size_t i = 0; i < n; ++i) {
    int64_t at = self->written_ + int64_t(i);
    // next_click_ moves on only after the click's last sample, so a click cut by the end of one
    // request continues in the next. The first one covers samples 24000 to 24003.
    if (at >= self->next_click_ && at < self->next_click_ + kClickSamples)
      self->scratch_[i] = amplitude(self->next_id_);
    if (at == self->next_click_ + kClickSamples - 1) {
      std::lock_guard lock(self->mutex_);
      self->clicks_.push_back({self->next_id_, self->next_click_});
      self->next_id_ = (self->next_id_ + 1) % kIds;
      // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same sequence of gaps
      // in every run.
      self->random_ = self->random_ * 1664525u + 1013904223u;
      // The gap is 7200 samples plus 0 to 4799. The shift drops the low bits, which vary least in
      // a generator of this kind.
      self->next_click_ += kRate * 15 / 100 + (self->random_ >> 8) % (kRate / 10);  // 150-250 ms
    }
  }
  pa_stream_write(s, self->scratch_.data(), n * 2, nullptr, 0, PA_SEEK_RELATIVE);
  self->written_ += int64_t(n);
  pa_usec_t played = 0;
  // Now minus the stream's time is when sample 0 played: 10.5 s played at clock time 110.5 gives
  // 100. A time of 0 is skipped, as playback has not begun to advance.
  if (pa_stream_get_time(s, &played) == 0 && played > 0) {
    std::lock_guard lock(self->mutex_);
    self->origins_.push_back(steady_seconds() - double(played) / 1e6);
  }
}

std::vector<Click> ClickPlayer::clicks() {
  std::lock_guard lock(mutex_);
  return clicks_;
}

double ClickPlayer::origin() {
  std::lock_guard lock(mutex_);
  return median_of(origins_);
}

ClickDetector::ClickDetector(PulseLoop& loop, const std::string& source) : loop_(loop) {
  clicks_.reserve(100000);
  origins_.reserve(1000000);
  loop_.lock();
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, 2};
  pa_stream* s = pa_stream_new(loop_.context(), "click detector", &sample_format, nullptr);
  pa_stream_set_state_callback(s, on_stream_state, loop_.loop());
  pa_stream_set_read_callback(s, on_read, this);
  pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 1920};  // 10 ms
  if (pa_stream_connect_record(s, source.c_str(), &attr, kTimingFlags) >= 0 && loop_.wait_ready(s))
    stream_ = s;
  else
    pa_stream_unref(s);
  loop_.unlock();
}

ClickDetector::~ClickDetector() {
  loop_.lock();
  if (stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  loop_.unlock();
}

void ClickDetector::on_read(pa_stream* s, size_t, void* p) {
  auto* self = static_cast<ClickDetector*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    size_t frames = bytes / 4;
    if (data) {
      const auto* samples = static_cast<const int16_t*>(data);
      for (size_t i = 0; i < frames; ++i) {
        int16_t left = samples[2 * i], right = samples[2 * i + 1];
        int64_t at = self->read_ + int64_t(i);
        std::lock_guard lock(self->mutex_);
        if (left != right) ++self->unequal_;
        // The first sample over the threshold opens a dead time of 4800 samples, so the click's
        // other three are not counted again. Clicks start at least 7200 samples apart, so the next
        // one is not hidden.
        if (left < kThreshold || at - self->last_click_ < int64_t(kRate / 10)) continue;
        self->last_click_ = at;
        // The division rounds towards zero, so the amplitude is compared again: 9000 gives id 2
        // and matches, while 9100 also gives 2 but counts as unknown, as does 5000, which gives 0.
        int id = (left - 6000) / 1500;
        if (id < 0 || id >= kIds || ClickPlayer::amplitude(id) != left)
          ++self->unknown_;
        else
          self->clicks_.push_back({id, at});
      }
    }
    // Holes, which come without data, advance the index too; otherwise later clicks would get too
    // low an index and seem to arrive early.
    self->read_ += int64_t(frames);
    pa_stream_drop(s);
  }
  pa_usec_t captured = 0;
  if (pa_stream_get_time(s, &captured) == 0 && captured > 0) {
    std::lock_guard lock(self->mutex_);
    self->origins_.push_back(steady_seconds() - double(captured) / 1e6);
  }
}

std::vector<Click> ClickDetector::clicks() {
  std::lock_guard lock(mutex_);
  return clicks_;
}

double ClickDetector::origin() {
  std::lock_guard lock(mutex_);
  return median_of(origins_);
}

int64_t ClickDetector::unequal_frames() {
  std::lock_guard lock(mutex_);
  return unequal_;
}

int64_t ClickDetector::unknown_amplitudes() {
  std::lock_guard lock(mutex_);
  return unknown_;
}

}  // namespace kw::bench
