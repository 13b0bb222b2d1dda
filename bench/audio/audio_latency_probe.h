// The measuring ends of the latency benchmark, both plain libpulse streams that run
// for the whole benchmark: a click player into the Sender's fake microphone (sink
// MicFeed) and a click detector on the Host's "BlackHole 2ch" monitor.
//
// Clicks are 4 samples of one of 16 amplitudes (the click's id) in silence, 150 to
// 250 ms apart (random, so they fall on every phase of the 10 ms blocks). Both
// chains under test carry samples bit-exact, so a detected amplitude names its click.
//
// Timing: both null sinks are clocked by the same system clock, so "sample m of the
// recording" minus "sample n of the playback" is the latency up to one constant,
// the same for every click of the run; differences between chains measured in one
// run are therefore exact to a sample. The constant itself comes from PulseAudio's
// timing of both streams (when a sample is played into MicFeed, when a sample is
// captured at the BlackHole monitor), sampled at every callback, median taken.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kw::bench {

// A threaded main loop with one ready context.
class PulseLoop {
 public:
  explicit PulseLoop(const std::string& server);
  ~PulseLoop();
  bool ok() const { return context_ != nullptr; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  // Connects a stream (already set up with its callbacks) and waits until ready.
  bool wait_ready(pa_stream* stream);
  // Real-time scheduling for the loop's thread, where the system allows it.
  void make_realtime();

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Click {
  int id = 0;
  int64_t sample = 0;  // index in the player's stream (player) or recording (detector)
};

// Plays clicks into a sink, mono, continuously.
class ClickPlayer {
 public:
  static constexpr int16_t amplitude(int id) { return int16_t(6000 + 1500 * id); }

  ClickPlayer(PulseLoop& loop, const std::string& sink);
  ~ClickPlayer();
  bool ok() const { return stream_ != nullptr; }
  std::vector<Click> clicks();  // emitted so far
  // Wall time (steady clock, seconds) at which sample 0 played; median estimate.
  double origin();

 private:
  static void on_write(pa_stream* s, size_t bytes, void* self);
  PulseLoop& loop_;
  pa_stream* stream_ = nullptr;
  int64_t written_ = 0;
  int64_t next_click_ = 48000 / 2;
  int next_id_ = 0;
  uint32_t random_ = 12345;
  std::vector<int16_t> scratch_;
  std::mutex mutex_;
  std::vector<Click> clicks_;
  std::vector<double> origins_;
};

// Records a stereo source and notes every click (first sample over a threshold
// after at least 100 ms without one); checks left == right.
class ClickDetector {
 public:
  ClickDetector(PulseLoop& loop, const std::string& source);
  ~ClickDetector();
  bool ok() const { return stream_ != nullptr; }
  std::vector<Click> clicks();
  double origin();  // wall time at which sample 0 was captured
  int64_t unequal_frames();
  int64_t unknown_amplitudes();

 private:
  static void on_read(pa_stream* s, size_t bytes, void* self);
  PulseLoop& loop_;
  pa_stream* stream_ = nullptr;
  int64_t read_ = 0;
  int64_t last_click_ = -48000;
  std::mutex mutex_;
  std::vector<Click> clicks_;
  std::vector<double> origins_;
  int64_t unequal_ = 0;
  int64_t unknown_ = 0;
};

double steady_seconds();

}  // namespace kw::bench
