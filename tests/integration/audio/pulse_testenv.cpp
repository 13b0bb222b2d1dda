/*
 * Drives the sound servers of the audio integration tests through shell commands, and plays,
 * records and times on threads of its own. KW_SOUND_SERVER set to "pipewire" selects that server's
 * script, directory and label; any other value, or none, means PulseAudio. Player, Recorder and
 * StallProbe start their threads in their constructors, so their verdicts are to be read after
 * wait() or stop() has joined them. Captured input goes through the one global g_capture, which
 * has to point at a log before a queue using capture_callback starts.
 */
#include "pulse_testenv.h"
#include "platform/linux/rtkit/rtkit_realtime.h"
#include "sender/capture_queue.h"
#include "sender/datagram.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace kw::testenv {

bool on_pipewire() {
  const char* server = std::getenv("KW_SOUND_SERVER");
  return server && std::string(server) == "pipewire";
}

const char* server_label() { return on_pipewire() ? "PipeWire" : "PulseAudio"; }

std::string pulse_dir() {
  if (const char* dir = std::getenv("KW_PULSE_DIR")) return dir;
  return on_pipewire() ? KW_PIPEWIRE_TESTENV_DIR : KW_PULSE_TESTENV_DIR;
}

std::string pulse_server(const std::string& name, const std::string& dir) {
  return "unix:" + dir + "/" + name + "/native";
}

// The arguments go to the shell as they are, so callers quote paths themselves. Returns the
// script's exit code, or -1 when it did not exit normally or could not be launched.
int pulse_script(const std::string& args) {
  std::string command = std::string("'") + (on_pipewire() ? KW_PIPEWIRE_SCRIPT : KW_PULSE_SCRIPT) +
                        "' " + args + " >/dev/null";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int stop_server(const std::string& name, const std::string& dir) {
  return pulse_script((on_pipewire() ? "stop-pulse '" : "stop '") + dir + "' " + name);
}

int start_server(const std::string& name, const std::string& dir) {
  return pulse_script((on_pipewire() ? "start-pulse '" : "start '") + dir + "' " + name);
}

// Returns what pactl printed, its final newline included: a module index has to be trimmed before
// comparing it. An empty result means failure, but also a successful command that prints nothing.
std::string pactl(const std::string& server, const std::string& args) {
  std::string command = "pactl -s '" + server + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// 0 when the pid file is absent or does not start with a number.
int pulse_pid(const std::string& name, const std::string& dir) {
  std::ifstream in(dir + "/" + name + "/pid");
  int pid = 0;
  in >> pid;
  return pid;
}

namespace {

// play_bytes: everything a player will play. The server holds all of it before it
// starts (prebuf = tlength), so a busy machine cannot starve the stream: a starved
// stream gets silence inserted and the rest delayed, which a bit-exact check would
// blame on the program under test.
pa_simple* open_stream(const std::string& server, const std::string& device, int channels,
                       pa_stream_direction_t direction, size_t play_bytes = 0,
                       int fragment_ms = 10) {
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, kSampleRate, uint8_t(channels)};
  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  // At least three 10 ms blocks, more when play_bytes is larger: 1.2 s of mono at 48 kHz asks for
  // 115200 bytes.
  attr.tlength = uint32_t(std::max(play_bytes, size_t(kFrameBytes) * size_t(channels) * 3));
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  // kFrameBytes covers 10 ms of one channel, so 20 ms of stereo gives four times that. Multiplying
  // before dividing keeps fragments that are not a multiple of 10 ms from being rounded down.
  attr.fragsize = uint32_t(kFrameBytes * channels * fragment_ms / 10);
  int error = 0;
  return pa_simple_new(server.c_str(), "kestrowin-test", direction, device.c_str(),
                       direction == PA_STREAM_PLAYBACK ? "test player" : "test recorder",
                       &sample_format, nullptr, &attr, &error);
}

}  // namespace

Player::Player(std::string server, std::string sink, int channels, std::vector<int16_t> samples) {
  thread_ = std::thread([this, server, sink, channels, samples = std::move(samples)] {
    pa_simple* s = open_stream(server, sink, channels, PA_STREAM_PLAYBACK, samples.size() * 2);
    if (!s) {
      ok_ = false;
      return;
    }
    int error = 0;
    // Draining waits until the server has played what was written; freeing the stream straight
    // after the write would cut off the tail.
    if (pa_simple_write(s, samples.data(), samples.size() * 2, &error) < 0 ||
        pa_simple_drain(s, &error) < 0)
      ok_ = false;
    pa_simple_free(s);
  });
}

Player::~Player() { wait(); }

void Player::wait() {
  if (thread_.joinable()) thread_.join();
}

// A fifth of a second of silence leads the signal, so that the feed is awake before the first
// sample that matters.
bool speak_into_fake_mic(const std::string& server, const std::vector<int16_t>& signal) {
  std::vector<int16_t> played(kSampleRate / 5, 0);
  played.insert(played.end(), signal.begin(), signal.end());
  Player player(server, "MicFeed", 1, std::move(played));
  player.wait();
  return player.ok();
}

StallProbe::StallProbe() {
  real_time_.thread = std::thread([this] { run(real_time_, true); });
  high_priority_.thread = std::thread([this] { run(high_priority_, false); });
}

StallProbe::~StallProbe() { stop(); }

void StallProbe::stop() {
  running_ = false;
  for (Watch* watch : {&real_time_, &high_priority_})
    if (watch->thread.joinable()) watch->thread.join();
}

// Call after stop(), since the threads update these numbers without a lock. A thread that did not
// get its priority makes this false however punctual it was, because its delays would say little
// about threads that did.
bool StallProbe::kept_time() const {
  return real_time_.at_priority && high_priority_.at_priority &&
         std::max(real_time_.longest, high_priority_.longest) < kMachineStall;
}

double StallProbe::longest_ms() const {
  return std::chrono::duration<double, std::milli>(
             std::max(real_time_.longest, high_priority_.longest))
      .count();
}

void StallProbe::run(Watch& watch, bool real_time) {
  using Clock = std::chrono::steady_clock;
  // Declared outside the branch so that it lives as long as the loop below.
  std::optional<RealTimeThread> fifo;
  if (real_time) {
    fifo.emplace(linux_platform::kRealtimePriority);
    watch.at_priority = fifo->ok();
  } else {
    // On Linux a nice value belongs to a thread, so passing the thread's id leaves the rest of the
    // process as it was.
    watch.at_priority =
        setpriority(PRIO_PROCESS, id_t(gettid()), linux_platform::kHighPriorityNice) == 0;
  }
  auto next = Clock::now();
  while (running_.load()) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    const auto now = Clock::now();
    watch.longest = std::max(watch.longest, now - next);
    // Due at 5 ms but woken at 45, the thread records 40 ms and is next due at 46. On the old
    // schedule, a second delay right after would have the first one added to it.
    if (now - next > std::chrono::milliseconds(1)) next = now;  // each stall once
  }
}

Recorder::Recorder(std::string server, std::string source, int channels, int fragment_ms) {
  // Room for 30 s up front, so that growing the vector does not copy the recording while the
  // stream is being read.
  samples_.reserve(kSampleRate * size_t(channels) * 30);
  thread_ = std::thread([this, server, source, channels, fragment_ms] {
    pa_simple* s = open_stream(server, source, channels, PA_STREAM_RECORD, 0, fragment_ms);
    if (!s) {
      ok_ = false;
      return;
    }
    std::vector<int16_t> chunk(480 * size_t(channels));
    int error = 0;
    // The flag is looked at between reads, and a read blocks until its 480 frames are in, so
    // stop() can wait for about 10 ms of sound.
    while (running_) {
      if (pa_simple_read(s, chunk.data(), chunk.size() * 2, &error) < 0) {
        ok_ = false;
        break;
      }
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
      // Counts frames, not samples, whatever the channels: 4800 means 100 ms recorded. Tests poll
      // it to know that the stream is running before they play.
      frames_ += 480;
    }
    pa_simple_free(s);
  });
}

Recorder::~Recorder() { stop(); }

// Hands the recording over, so a second call, such as the destructor's, finds nothing left.
std::vector<int16_t> Recorder::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  return std::move(samples_);
}

std::vector<int16_t> noise(size_t count, uint32_t seed) {
  std::vector<int16_t> out(count);
  // A xorshift state of zero would stay zero and yield silence, hence the replacement. Equal seeds
  // give equal signals.
  uint32_t x = seed ? seed : 0x9e3779b9u;
  for (auto& s : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = int16_t(uint16_t(x >> 8));
  }
  return out;
}

// Also counts in unequal the frames whose right sample differs from the left.
std::vector<int16_t> left_channel(const std::vector<int16_t>& stereo, size_t* unequal) {
  std::vector<int16_t> left(stereo.size() / 2);
  *unequal = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = stereo[2 * i];
    if (stereo[2 * i + 1] != stereo[2 * i]) ++*unequal;
  }
  return left;
}

CaptureLog* g_capture = nullptr;

void capture_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer) {
  CaptureLog& log = *g_capture;
  log.callbacks++;
  if (buffer.byte_size != kCaptureBufferBytes) log.wrong_sizes++;
  size_t at = log.count.load();
  size_t n = buffer.byte_size / 2;
  if (at + n <= CaptureLog::kMax) {
    std::memcpy(&log.samples[at], buffer.data, n * 2);
    // Stored after the copy, so a test polling count finds the samples below it already written. A
    // block that would pass kMax is dropped whole.
    log.count = at + n;
  }
  // The buffer goes back even when its samples were dropped; otherwise the queue would run out of
  // buffers to fill.
  if (!queue.enqueue(buffer)) log.failed_enqueues++;
}

}  // namespace kw::testenv
