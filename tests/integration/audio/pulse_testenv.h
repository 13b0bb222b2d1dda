// The private sound servers of the audio integration tests, and plain
// libpulse-simple players and recorders that act as the world around the program:
// someone speaking into the fake microphone, an application listening to
// "BlackHole 2ch". The servers are PulseAudio daemons (scripts/testenv/pulse), or,
// with KW_SOUND_SERVER=pipewire, PipeWire sessions served by pipewire-pulse
// (scripts/testenv/pipewire): the same interface, devices and names, so a test runs
// unchanged on both. They are started by the CTest fixture of that server, or by a
// test itself.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "platform/audio.h"
#include "sender/datagram.h"

namespace kw::testenv {

// Whether the tests run on PipeWire (KW_SOUND_SERVER=pipewire), else PulseAudio.
bool on_pipewire();
// "PulseAudio" or "PipeWire", for messages.
const char* server_label();

// The fixture's servers ("Sender" and "Host") live under this directory (KW_PULSE_DIR
// overrides it).
std::string pulse_dir();
// PULSE_SERVER value of a daemon under dir.
std::string pulse_server(const std::string& name, const std::string& dir = pulse_dir());
// Runs the server's script (scripts/testenv/pulse or pipewire) with the arguments;
// its exit status.
int pulse_script(const std::string& args);
// Ends the sound server a client of `name` talks to, and starts it again with its
// devices: the daemon on PulseAudio, pipewire-pulse alone on PipeWire (its graph,
// session manager and their state stay, as on a desktop). Exit status.
int stop_server(const std::string& name, const std::string& dir);
int start_server(const std::string& name, const std::string& dir);
// pactl against a daemon; its standard output (empty on failure).
std::string pactl(const std::string& server, const std::string& args);
// The PID the script recorded for the server clients talk to (the daemon, or
// pipewire-pulse), 0 when none.
int pulse_pid(const std::string& name, const std::string& dir);

// Runs the calling thread as SCHED_FIFO at `priority` while it lives (where the
// system allows: ok()).
class RealTimeThread {
 public:
  explicit RealTimeThread(int priority) {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    sched_param fifo{};
    fifo.sched_priority = priority;
    ok_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~RealTimeThread() {
    if (ok_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  RealTimeThread(const RealTimeThread&) = delete;
  RealTimeThread& operator=(const RealTimeThread&) = delete;
  bool ok() const { return ok_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool ok_ = false;
};

// Half the Host's playback margin (a 20 ms target, asked again with 10 ms left).
constexpr auto kMachineStall = std::chrono::milliseconds(5);

// Whether this machine runs the Host's audio threads on time: a thread at each of
// their priorities (the playback's real-time one, the receiver's high niceness)
// wakes every millisecond and notes how late it woke. A kernel that does not
// preempt itself (PREEMPT_NONE, as on the machines these tests run on) keeps every
// thread off a processor while another process's system calls run there: 27 ms
// were measured with a parallel compile beside the tests, 100 ms with every
// processor busy as well. The sound server's requests for data pass several such
// threads; no playback margin of 10 ms covers that, so what the tests ask of
// real-time playback (no underrun, no gap, every frame) is asked while the machine
// keeps time.
class StallProbe {
 public:
  StallProbe();
  ~StallProbe();
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  void stop();
  // After stop(): both threads ran at their priority and never woke kMachineStall
  // late.
  bool kept_time() const;
  // After stop(): the latest wake-up of either, in milliseconds.
  double longest_ms() const;

 private:
  struct Watch {
    std::chrono::steady_clock::duration longest{};  // its thread's until joined
    bool at_priority = false;                        // the same
    std::thread thread;
  };
  void run(Watch& watch, bool real_time);

  std::atomic<bool> running_{true};
  Watch real_time_, high_priority_;
};

// Plays interleaved signed 16-bit samples into a sink on a background thread. The
// server holds them all before it starts, so a busy machine cannot starve it.
class Player {
 public:
  Player(std::string server, std::string sink, int channels, std::vector<int16_t> samples);
  ~Player();  // waits until everything was played
  void wait();
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  std::atomic<bool> ok_{true};
};

// Someone speaks `signal` (mono) into a daemon's fake microphone; returns once it
// was played, false when it could not be. The fake microphone is the monitor of an
// idle null sink, which wakes up (and garbles its first few milliseconds) only when
// a stream starts playing into it, so 200 ms of silence come first.
bool speak_into_fake_mic(const std::string& server, const std::vector<int16_t>& signal);

// Records a source (interleaved signed 16-bit) on a background thread until stop(),
// asking the server for fragments of fragment_ms (an application's choice: the
// larger, the longer the server's cycle may be).
class Recorder {
 public:
  Recorder(std::string server, std::string source, int channels, int fragment_ms = 10);
  ~Recorder();
  std::vector<int16_t> stop();
  bool ok() const { return ok_; }
  size_t frames() const { return frames_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> ok_{true};
  std::atomic<size_t> frames_{0};
  std::vector<int16_t> samples_;
};

using test::eventually;

// Where `needle` (n exact samples) starts in hay between from and to, or npos.
inline size_t find_samples(const std::vector<int16_t>& hay, const int16_t* needle, size_t n,
                           size_t from = 0, size_t to = std::string::npos) {
  to = std::min(to, hay.size() < n ? 0 : hay.size() - n + 1);
  for (size_t i = from; i < to; ++i)
    if (std::equal(needle, needle + n, hay.begin() + long(i))) return i;
  return std::string::npos;
}

// Deterministic pseudo-random samples (xorshift), never all silent.
std::vector<int16_t> noise(size_t count, uint32_t seed);

// The left channel of a stereo recording; counts frames whose channels differ.
std::vector<int16_t> left_channel(const std::vector<int16_t>& stereo, size_t* unequal);

// Capture: what the callback saw, in preallocated storage (no allocation on the
// PulseAudio thread). capture_callback logs into *g_capture.
struct CaptureLog {
  static constexpr size_t kMax = kSampleRate * 20;
  std::vector<int16_t> samples = std::vector<int16_t>(kMax);
  std::atomic<size_t> count{0};
  std::atomic<int> callbacks{0};
  std::atomic<int> wrong_sizes{0};
  std::atomic<int> failed_enqueues{0};
};
extern CaptureLog* g_capture;
void capture_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer);

}  // namespace kw::testenv
