// The Host's audio path under adverse conditions, on the private daemons with real
// UDP on loopback: an impaired network (a relay in the test loses, delays and
// doubles the test Sender's datagrams by a seeded schedule; this kernel has no
// netem), and every processor kept busy. The recording of "BlackHole 2ch" is read
// as 10 ms pieces: a frame that was sent, a concealment of the frame before it
// (each 2/3 of the one before), or silence. Anything else is corrupted audio.
//
// The ring is a queue in arrival order: a datagram is taken only when its sequence
// number is above the last one taken, so a lost frame leaves no hole but one frame
// less of jitter margin, and a frame overtaken by a later one is dropped like a
// lost one. Concealment starts only when the ring runs dry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <unordered_map>

#include "app/kestrowin_delegate.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_output_queue.h"
#include "platform/linux/posix/posix_clock.h"
#include "platform/platform.h"
#include "pulse_testenv.h"
#include "sender/datagram.h"

namespace kw {
namespace {

using testenv::eventually;
using testenv::left_channel;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kNone = std::string::npos;
constexpr uint32_t kFirstSequence = 50000;
// Three seconds a row: shorter than sound must go on over excess in the ring
// before the Host plays it faster, so every frame the Host takes is heard bit-exact.
constexpr uint32_t kRowFrames = 300;
static_assert(kRowFrames < uint32_t(kLoudBuffersBeforeSpeedUp));
constexpr uint32_t kLoadFrames = 2000;  // 20 s
constexpr int kSenderPriority = 10;     // SCHED_FIFO, the test's Sender and relay
constexpr auto kProbeInterval = 2ms;
constexpr auto kCloseSamples = 5ms;  // less than a frame's 10 ms apart

// One row of network conditions; every draw comes from the seed and the
// datagram's sequence number, so a row always meets the same schedule.
struct Impairment {
  const char* name;
  double loss;          // fraction of datagrams never forwarded
  int max_delay_ms;     // each copy held uniformly 0..max, so later ones overtake it
  double duplicate;     // fraction forwarded twice, each copy with its own delay
  uint64_t seed;
};

constexpr Impairment kImpairments[] = {
    {"Loss1Percent", 0.01, 0, 0.0, 8},
    {"Loss5Percent", 0.05, 0, 0.0, 12},
    {"Loss20Percent", 0.20, 0, 0.0, 13},
    {"Jitter30msReordering", 0.0, 30, 0.0, 14},
    {"Duplicates5Percent", 0.0, 0, 0.05, 15},
    {"Loss5Jitter30Duplicates5", 0.05, 30, 0.05, 16},
};

// A uniform draw in [0, 1) for one decision about one datagram (splitmix64).
double draw(uint64_t seed, uint32_t sequence, uint64_t decision) {
  uint64_t x = seed * 0x9e3779b97f4a7c15u + (uint64_t(sequence) << 4) + decision;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  return double(x >> 11) * 0x1p-53;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

void send_datagram(int sock, const AudioDatagram& datagram, uint16_t port) {
  sockaddr_in to = loopback(port);
  sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

AudioDatagram make_datagram(uint32_t sequence, const std::vector<int16_t>& samples) {
  AudioDatagram datagram;
  write_audio_header(datagram, sequence);
  for (size_t i = 0; i < kFrameSamples; ++i)
    store_le16(datagram.data() + kAudioHeaderSize + 2 * i, samples[i]);
  return datagram;
}

// Receives on a loopback port of its own and forwards to the Host's audio port
// as the impairment decides. Loopback keeps the order of one socket's datagrams,
// so the Host receives them in the order logged here.
class ImpairingRelay {
 public:
  explicit ImpairingRelay(const Impairment& impairment) : impairment_(impairment) {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    socklen_t size = sizeof any;
    if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(sock_, reinterpret_cast<sockaddr*>(&any), &size) != 0)
      return;
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ImpairingRelay() {
    stop();
    if (sock_ >= 0) close(sock_);
  }

  uint16_t port() const { return port_; }  // 0 when it could not bind

  // Forwards what it still holds, then ends the thread; main thread.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Sequence numbers in the order they went out; after stop().
  const std::vector<uint32_t>& forwarded() const { return forwarded_; }
  bool real_time() const { return real_time_; }  // after stop()

 private:
  void run() {
    testenv::RealTimeThread real_time(kSenderPriority);
    real_time_ = real_time.ok();
    std::multimap<Clock::time_point, AudioDatagram> held;  // equal times keep their order
    while (running_.load() || !held.empty()) {
      auto now = Clock::now();
      while (!held.empty() && held.begin()->first <= now) {
        send_datagram(sock_, held.begin()->second, kAudioPort);
        forwarded_.push_back(datagram_sequence(held.begin()->second.data()));
        held.erase(held.begin());
      }
      auto wait = held.empty() ? Clock::duration(5ms)
                               : std::min<Clock::duration>(held.begin()->first - now, 5ms);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec timeout{ns / 1000000000, ns % 1000000000};
      pollfd readable{sock_, POLLIN, 0};
      if (ppoll(&readable, 1, &timeout, nullptr) <= 0) continue;
      AudioDatagram datagram;
      if (recv(sock_, datagram.data(), datagram.size(), 0) != ssize_t(datagram.size())) continue;
      hold(datagram, Clock::now(), held);
    }
  }

  void hold(const AudioDatagram& datagram, Clock::time_point now,
            std::multimap<Clock::time_point, AudioDatagram>& held) const {
    uint32_t seq = datagram_sequence(datagram.data());
    const uint64_t seed = impairment_.seed;
    if (draw(seed, seq, 0) < impairment_.loss) return;
    auto delay = [&](uint64_t decision) {
      return std::chrono::microseconds(
          int64_t(draw(seed, seq, decision) * 1000.0 * impairment_.max_delay_ms));
    };
    held.emplace(now + delay(1), datagram);
    if (draw(seed, seq, 2) < impairment_.duplicate) held.emplace(now + delay(3), datagram);
  }

  const Impairment impairment_;
  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::vector<uint32_t> forwarded_;  // relay thread until stop() joined it, as real_time_
  bool real_time_ = false;
  std::thread thread_;
};

// The frames the Host takes, by its receiver's rule, from datagrams arriving in
// this order: a sequence number above the last one taken (all of a row lie
// within kLateWindow of each other, so nothing below it counts as new).
std::vector<uint32_t> taken_by_receiver(const std::vector<uint32_t>& arrivals) {
  std::vector<uint32_t> taken;
  for (uint32_t seq : arrivals)
    if (taken.empty() || seq - kFirstSequence > taken.back()) taken.push_back(seq - kFirstSequence);
  return taken;
}

// Samples the ring's depth from a thread of its own while the stream plays. A
// stalled playback lets the ring rise a frame at a time; a stalled receiver
// takes what waited in its socket at once, which shows as a steep rise between
// two samples taken close together (the probe itself may be kept waiting).
// What arrives before the playback stream first asks for sound is kept (a sound
// server can take a while to start a stream); beyond that start backlog, which
// only shrinks, the ring holds at most the jitter headroom.
class RingDepthProbe {
 public:
  RingDepthProbe() {
    thread_ = std::thread([this] {
      while (running_.load()) {
        uint32_t depth;
        auto before = Clock::now();
        {
          MutexLock lock(g_rx_lock);
          depth = g_buffered;
          playing_ = playing_ || g_prefilled;
        }
        auto after = Clock::now();
        deepest_ = std::max(deepest_, depth);
        if (!playing_) start_backlog_ = std::max(start_backlog_, depth);
        if (samples_ != 0 && depth > last_ && after - last_before_ <= kCloseSamples)
          steepest_rise_ = std::max(steepest_rise_, depth - last_);
        last_ = depth;
        last_before_ = before;
        sum_ += depth;
        ++samples_;
        std::this_thread::sleep_for(kProbeInterval);
      }
    });
  }
  ~RingDepthProbe() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  uint32_t deepest() const { return deepest_; }
  uint32_t cap() const { return std::max(kMaxBufferedFrames, start_backlog_ + kJitterHeadroom); }
  // Between two samples at most kCloseSamples apart.
  uint32_t steepest_rise() const { return steepest_rise_; }
  double mean() const { return samples_ ? double(sum_) / double(samples_) : 0.0; }

 private:
  std::atomic<bool> running_{true};
  uint32_t deepest_ = 0;  // probe thread until stop() joined it, as the seven below
  bool playing_ = false;
  uint32_t start_backlog_ = 0;
  uint32_t steepest_rise_ = 0;
  uint32_t last_ = 0;
  Clock::time_point last_before_;  // the last sample was read after this
  uint64_t sum_ = 0;
  uint64_t samples_ = 0;
  std::thread thread_;
};

// Two spinning threads a processor, ended by their handles.
class BusyProcessors {
 public:
  BusyProcessors() {
    unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stopping_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyProcessors() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
  }
  size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// What a stretch of the recording is.
struct Piece {
  // kPlayedFaster: frames the Host played out faster to remove excess delay (as
  // many samples as it reports), no longer the samples sent. kFrameTail: the rest
  // of a frame the speed-up had begun when the ring ran dry, as sent, then the
  // samples the speed-up had saved of it as a fade to silence (one whole buffer).
  enum Kind { kFrame, kConcealment, kSilence, kPlayedFaster, kFrameTail } kind;
  uint32_t frame = 0;   // the sent frame, or the frame concealed
  int repeat = 0;       // concealment: 1 for 2/3 of the frame, 2 for 4/9, ...
  size_t samples = 0;
  size_t replaced = 0;  // of its samples, heard as the sound server's silence
};

uint64_t head_key(const int16_t* samples) {
  uint64_t key = 0;
  for (int i = 0; i < 4; ++i) key = (key << 16) | uint16_t(samples[i]);
  return key;
}

// Whether `expected` is heard at left[p], whole or with one run of silence the
// sound server made inside it: inserted (the rest of the buffer plays after it),
// or in place of samples that came too late for a cycle (PipeWire, when the
// machine held its threads off). *span is how many samples that took, *replaced
// how many of the buffer's samples the silence stands for.
bool heard_at(const std::vector<int16_t>& left, size_t p, const std::vector<int16_t>& expected,
              size_t* span, size_t* replaced) {
  const size_t n = expected.size();
  *replaced = 0;
  size_t k = 0;
  while (k < n && p + k < left.size() && left[p + k] == expected[k]) ++k;
  if (k == n) {
    *span = n;
    return true;
  }
  if (k == 0 || p + k >= left.size() || left[p + k] != 0) return false;
  size_t zeros = 0;
  while (p + k + zeros < left.size() && left[p + k + zeros] == 0) ++zeros;
  // The buffer's own samples after the silence may be zeros too.
  for (size_t z = zeros; z > 0; --z) {
    if (p + k + z + (n - k) <= left.size() &&
        std::equal(expected.begin() + long(k), expected.end(), left.begin() + long(p + k + z))) {
      *span = n + z;
      return true;
    }
    if (k + z <= n && p + n <= left.size() &&
        std::equal(expected.begin() + long(k + z), expected.end(), left.begin() + long(p + k + z))) {
      *span = n;
      *replaced = z;
      return true;
    }
  }
  return false;
}

// Reads the recording as pieces; *corrupt_at is the first sample that belongs to
// none (kNone when every one does). Silence the sound server inserted may come
// in any length, also between a frame and its concealment or inside one of them
// (heard_at); up to `faster` samples may be frames played faster. A last piece
// shorter than a frame is left unread.
std::vector<Piece> read_pieces(const std::vector<int16_t>& left,
                               const std::vector<std::vector<int16_t>>& frames, size_t faster,
                               size_t* corrupt_at) {
  std::unordered_map<uint64_t, std::vector<uint32_t>> by_head;
  for (uint32_t f = 0; f < frames.size(); ++f) by_head[head_key(frames[f].data())].push_back(f);
  // Where a frame's tail may begin: every sample but the first (noise: no two
  // places share their four samples).
  std::unordered_map<uint64_t, uint32_t> by_inner_head;
  for (uint32_t f = 0; f < frames.size(); ++f)
    for (size_t o = 1; o + 4 <= kFrameSamples; ++o)
      by_inner_head.emplace(head_key(&frames[f][o]), uint32_t(f * kFrameSamples + o));
  std::vector<Piece> pieces;
  std::vector<int16_t> concealment;  // the next concealment of the last frame heard
  uint32_t last_frame = 0;
  int repeat = 0;
  size_t faster_end = 0;  // after the last sound played faster
  auto next_concealment = [&] {
    for (auto& s : concealment) s = int16_t((2 * int32_t(s)) / 3);
  };
  // A piece that played (part of) a sent frame; `played` is the buffer the
  // concealment after it repeats.
  auto heard_frame = [&](const Piece& piece, std::vector<int16_t> played) {
    pieces.push_back(piece);
    last_frame = piece.frame;
    repeat = 0;
    concealment = std::move(played);
    next_concealment();
  };
  *corrupt_at = kNone;
  for (size_t p = 0; p + kFrameSamples <= left.size();) {
    auto at = left.begin() + long(p);
    auto heads = by_head.find(head_key(&left[p]));
    size_t span = 0, replaced = 0;
    if (heads != by_head.end()) {
      auto frame = std::find_if(heads->second.begin(), heads->second.end(), [&](uint32_t f) {
        return heard_at(left, p, frames[f], &span, &replaced);
      });
      if (frame != heads->second.end()) {
        heard_frame({Piece::kFrame, *frame, 0, span, replaced}, frames[*frame]);
        p += span;
        continue;
      }
    }
    if (!concealment.empty() && heard_at(left, p, concealment, &span, &replaced)) {
      pieces.push_back({Piece::kConcealment, last_frame, ++repeat, span, replaced});
      next_concealment();
      p += span;
      continue;
    }
    if (!pieces.empty() && pieces.back().kind == Piece::kPlayedFaster) {
      // The ring ran dry right after a buffer played faster: the concealment fades
      // that buffer (silence the sound server inserted may lie between them).
      if (faster_end >= kFrameSamples && p + kFrameSamples <= left.size() &&
          left[p] == int16_t((2 * int32_t(left[faster_end - kFrameSamples])) / 3)) {
        std::vector<int16_t> faded(left.begin() + long(faster_end - kFrameSamples),
                                   left.begin() + long(faster_end));
        for (auto& s : faded) s = int16_t((2 * int32_t(s)) / 3);
        if (std::equal(faded.begin(), faded.end(), at)) {
          pieces.push_back({Piece::kConcealment, last_frame, repeat = 1, kFrameSamples});
          concealment = std::move(faded);
          next_concealment();
          p += kFrameSamples;
          continue;
        }
      }
      // The rest of a frame the speed-up began.
      auto tail = by_inner_head.find(head_key(&left[p]));
      if (tail != by_inner_head.end()) {
        const uint32_t f = tail->second / kFrameSamples;
        const size_t o = tail->second % kFrameSamples, n = kFrameSamples - o;
        if (p + kFrameSamples <= left.size() &&
            std::equal(frames[f].begin() + long(o), frames[f].end(), at)) {
          std::vector<int16_t> buffer(at, at + long(kFrameSamples)), given_back = buffer;
          fade_to_silence_after(given_back.data(), n);
          if (buffer == given_back) {
            heard_frame({Piece::kFrameTail, f, 0, kFrameSamples}, std::move(buffer));
            p += kFrameSamples;
            continue;
          }
        }
      }
      // A tail too short to have a key of its own (a whole frame follows it) is
      // read with the samples played faster.
      size_t short_tail = 1;
      for (; short_tail < 4 && p + short_tail + kFrameSamples <= left.size(); ++short_tail) {
        auto next = by_head.find(head_key(&left[p + short_tail]));
        if (next != by_head.end() &&
            std::any_of(next->second.begin(), next->second.end(), [&](uint32_t f) {
              return std::equal(frames[f].begin(), frames[f].end(), at + long(short_tail));
            }))
          break;
      }
      if (short_tail < 4 && p + short_tail + kFrameSamples <= left.size()) {
        pieces.back().samples += short_tail;
        p += short_tail;
        continue;
      }
    }
    // A frame whose first samples the server's silence replaced (a cycle of
    // silence that began in the buffer before).
    if (!pieces.empty() && pieces.back().kind == Piece::kSilence) {
      auto inner = by_inner_head.find(head_key(&left[p]));
      if (inner != by_inner_head.end()) {
        const uint32_t f = inner->second / kFrameSamples;
        const size_t o = inner->second % kFrameSamples;
        if (pieces.back().samples >= o && p + (kFrameSamples - o) <= left.size() &&
            std::equal(frames[f].begin() + long(o), frames[f].end(), at)) {
          pieces.back().samples -= o;
          if (pieces.back().samples == 0) pieces.pop_back();
          heard_frame({Piece::kFrame, f, 0, kFrameSamples, o}, frames[f]);
          p += kFrameSamples - o;
          continue;
        }
      }
    }
    const bool in_faster = !pieces.empty() && pieces.back().kind == Piece::kPlayedFaster;
    if (faster > 0 && (left[p] != 0 || in_faster)) {
      if (pieces.empty() || pieces.back().kind != Piece::kPlayedFaster)
        pieces.push_back({Piece::kPlayedFaster, 0, 0, 0});
      ++pieces.back().samples;
      // Silence the sound server inserted between buffers played faster uses none
      // of their samples.
      if (left[p] != 0) {
        --faster;
        faster_end = p + 1;
      }
      ++p;
      continue;
    }
    if (left[p] != 0) {
      *corrupt_at = p;
      break;
    }
    if (pieces.empty() || pieces.back().kind != Piece::kSilence)
      pieces.push_back({Piece::kSilence, 0, 0, 0});
    ++pieces.back().samples;
    ++p;
  }
  return pieces;
}

// What was heard, against what was sent.
struct Tally {
  std::vector<uint32_t> heard;  // frames, in the order heard
  bool in_order = true;         // each frame heard after every earlier one, and once
  uint32_t concealed = 0;       // concealment frames between the first and last frame heard
  uint32_t silent = 0;          // 10 ms of silence begun there
  int longest_concealment = 0;
  uint32_t missing = 0;         // frames not heard between the first and last heard
  uint32_t glitches = 0;        // 10 ms where the frame sent for it was not heard
  uint32_t lone_losses = 0;     // one frame missing between two heard ones
  uint32_t lone_concealed = 0;  // ... with exactly one concealment in its place
  uint32_t lone_skipped = 0;    // ... with nothing in its place
  uint32_t server_gaps = 0;     // frames or concealments partly replaced by the server's silence
};

Tally tally(const std::vector<Piece>& pieces, uint32_t sent) {
  Tally t;
  uint32_t concealed = 0, silent = 0, faster = 0;
  for (const Piece& piece : pieces) {
    if (piece.replaced != 0) ++t.server_gaps;
    if (piece.kind == Piece::kPlayedFaster) {
      faster += uint32_t((piece.samples + kFrameSamples - 1) / kFrameSamples);
      continue;
    }
    if (piece.kind == Piece::kConcealment) {
      ++concealed;
      t.longest_concealment = std::max(t.longest_concealment, piece.repeat);
      continue;
    }
    if (piece.kind == Piece::kSilence) {
      silent += uint32_t((piece.samples + kFrameSamples - 1) / kFrameSamples);
      continue;
    }
    if (t.heard.empty()) {
      t.glitches += piece.frame;
    } else {
      uint32_t previous = t.heard.back();
      if (piece.frame <= previous) {
        t.in_order = false;
      } else {
        // Frames played faster are heard, not missing.
        uint32_t missing = piece.frame - previous - 1;
        missing -= std::min(missing, faster);
        t.missing += missing;
        t.glitches += std::max(missing, concealed + silent);
        t.concealed += concealed;
        t.silent += silent;
        if (missing == 1) {
          ++t.lone_losses;
          if (concealed == 1 && silent == 0) ++t.lone_concealed;
          if (concealed == 0 && silent == 0) ++t.lone_skipped;
        }
      }
    }
    t.heard.push_back(piece.frame);
    concealed = silent = faster = 0;
  }
  if (!t.heard.empty()) t.glitches += sent - 1 - t.heard.back();
  return t;
}

double per_minute(uint32_t glitches, uint32_t frames) {
  return double(glitches) * 60.0 / (double(frames) * double(kFrameSamples) / kSampleRate);
}

class AdverseConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    host_server = testenv::pulse_server("Host");
    host_audio = linux_platform::make_pulse_audio_system(host_server);
    ASSERT_TRUE(host_audio->device_ids()) << "no daemon at " << host_server;
    host_platform.audio = host_audio.get();
    host_platform.clock = &clock;
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sped_up_before = sped_up_buffers();
  }

  // No platform::install() while the receiver thread runs: it reads the clock.
  void TearDown() override {
    delegate.stopHostReceiver();
    platform::install({});
    if (sock >= 0) close(sock);
  }

  // The Host's receiver thread and playback into BlackHole, from an empty ring
  // (the core's state is process-wide, and tests may share a process).
  void start_host() {
    platform::install(host_platform);
    reset_receiver_state();
    reset_playback_state();
    g_rx_running = true;
    g_rx_tid = std::thread(host_udp_thread, kAudioPort);
    delegate.attachHostAudioQueueIfAvailable();
    ASSERT_TRUE(delegate.hostOutputQueue) << "attached to \"BlackHole 2ch\"";
  }

  linux_platform::PulseOutputQueue* host_queue() {
    return dynamic_cast<linux_platform::PulseOutputQueue*>(delegate.hostOutputQueue.get());
  }
  uint64_t underruns() { return host_queue() ? host_queue()->underruns() : 0; }

  // Distinct noise for each frame of a stream.
  void make_frames(uint32_t count, uint64_t seed) {
    for (uint32_t f = 0; f < count; ++f)
      frames.push_back(testenv::noise(kFrameSamples, uint32_t(seed * 100000 + f + 1)));
  }

  // Calls send(tick) for each of `ticks` ticks at a real 10 ms pace; whether it
  // could do so as SCHED_FIFO.
  template <typename Send>
  static bool every_10ms(uint32_t ticks, Send send) {
    testenv::RealTimeThread real_time(kSenderPriority);
    auto next = Clock::now();
    for (uint32_t tick = 0; tick < ticks; ++tick) {
      send(tick);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    return real_time.ok();
  }

  // Sends the frames at a real 10 ms pace to a loopback port; whether it could
  // do so as SCHED_FIFO.
  bool send_stream(uint16_t port) {
    return every_10ms(uint32_t(frames.size()), [&](uint32_t f) {
      send_datagram(sock, make_datagram(kFirstSequence + f, frames[f]), port);
    });
  }

  // Nothing stalled: the recording grows and the receiver thread still takes a
  // datagram (a silent one, so it can never be heard as anything but silence).
  void expect_host_alive(const testenv::Recorder& recorder) {
    size_t recorded = recorder.frames();
    EXPECT_TRUE(eventually([&] { return recorder.frames() >= recorded + kSampleRate / 2; }))
        << "the recording keeps growing";
    uint32_t probe = kFirstSequence + uint32_t(frames.size()) + kLateWindow;
    send_datagram(sock, make_datagram(probe, std::vector<int16_t>(kFrameSamples, 0)), kAudioPort);
    EXPECT_TRUE(eventually([&] {
      MutexLock lock(g_rx_lock);
      return g_last_rx_seq == probe;
    })) << "the receiver thread still takes datagrams";
  }

  // Stops the Host and reads what it played.
  std::vector<Piece> stop_and_read(testenv::Recorder& recorder) {
    delegate.stopHostReceiver();
    auto recorded = recorder.stop();
    EXPECT_TRUE(recorder.ok());
    size_t unequal = 0;
    auto left = left_channel(recorded, &unequal);
    EXPECT_EQ(unequal, 0u) << "left == right in every frame";
    size_t corrupt_at = kNone;
    auto pieces = read_pieces(
        left, frames, size_t(sped_up_buffers() - sped_up_before) * kFrameSamples, &corrupt_at);
    EXPECT_EQ(corrupt_at, kNone) << "sample " << corrupt_at << " of " << left.size()
                                 << " is no sent frame, concealment or silence";
    return pieces;
  }

  std::string host_server;
  std::unique_ptr<platform::AudioSystem> host_audio;
  linux_platform::PosixClock clock;
  platform::Platform host_platform;
  KestrowinDelegate delegate;
  int sock = -1;
  uint64_t sped_up_before = 0;  // buffers the Host played faster before this test
  std::vector<std::vector<int16_t>> frames;
};

class ImpairedNetwork : public AdverseConditions,
                        public ::testing::WithParamInterface<Impairment> {};

TEST_P(ImpairedNetwork, HostPlaysEveryFrameItTakesInOrderAndConcealsOnlyWithFadingRepeats) {
  const Impairment& row = GetParam();
  make_frames(kRowFrames, row.seed);
  testenv::Recorder recorder(host_server, "BlackHole_2ch.monitor", 2);
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= 4800; }, 5000ms));
  start_host();
  ImpairingRelay relay(row);
  ASSERT_NE(relay.port(), 0) << "relay bound";
  std::this_thread::sleep_for(300ms);

  RingDepthProbe depth;
  testenv::StallProbe stalls;
  uint64_t underruns_before = underruns();
  bool real_time = send_stream(relay.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(row.max_delay_ms) + 300ms);
  uint64_t underran = underruns() - underruns_before;
  relay.stop();
  stalls.stop();
  depth.stop();
  expect_host_alive(recorder);
  auto pieces = stop_and_read(recorder);

  auto taken = taken_by_receiver(relay.forwarded());
  Tally t = tally(pieces, kRowFrames);
  uint32_t lost = kRowFrames - uint32_t(taken.size());
  std::printf("%-26s forwarded %zu, taken %zu (lost or overtaken %u); heard %zu, concealed %u, "
              "silent %u; lone losses %u: %u concealed in place, %u skipped; ring %.1f frames on "
              "average, %u at most (cap %u), rising by %u within %lld ms; underruns %llu; server silences %u; "
              "glitches %u = %.0f per minute; a real-time thread held off for up to %.1f ms%s\n",
              row.name, relay.forwarded().size(), taken.size(), lost, t.heard.size(),
              t.concealed, t.silent, t.lone_losses, t.lone_concealed, t.lone_skipped, depth.mean(),
              depth.deepest(), depth.cap(), depth.steepest_rise(), static_cast<long long>(kCloseSamples.count()),
              static_cast<unsigned long long>(underran), t.server_gaps,
              t.glitches,
              per_minute(t.glitches, kRowFrames), stalls.longest_ms(),
              real_time && relay.real_time() ? "" : " (Sender or relay not real-time)");

  EXPECT_LE(depth.deepest(), depth.cap()) << "the ring's cap";
  EXPECT_TRUE(t.in_order) << "frames heard in the order sent, none twice";
  EXPECT_LE(t.longest_concealment, kMaxConcealedFrames) << "then silence";
  for (uint32_t f : t.heard)
    EXPECT_TRUE(std::binary_search(taken.begin(), taken.end(), f))
        << "frame " << f << " heard, but the receiver drops it as lost, late or a duplicate";

  // The rest depends on the Host keeping time (see KW_ADVERSE_TIMING_CHECKS), and
  // on the machine letting it (testenv::StallProbe).
  if (!KW_ADVERSE_TIMING_CHECKS) return;
  if (!stalls.kept_time()) {
    std::printf("timing not judged: the machine held real-time threads off too long\n");
    return;
  }
  EXPECT_EQ(t.heard, taken) << "every frame the receiver takes is played, the last one too; "
                            << "the sound server ran dry " << underran << " times";
  EXPECT_EQ(t.server_gaps, 0u) << "no sound replaced by the server's silence";
  // Each missing frame shortens the ring by one; the playback pays that back with
  // concealment and silence once the ring runs dry, or not at all while it holds
  // more than it needs, and jitter adds stand-ins the same way. Between the first
  // and the last frame heard the two differ by no more than the delay that can
  // build up: a full ring, the playback stream's buffer and the jitter.
  uint32_t slack = kMaxBufferedFrames + linux_platform::PulseOutputQueue::kTargetBlocks +
                   uint32_t(row.max_delay_ms / 10) + 1;
  uint32_t stand_ins = t.concealed + t.silent;
  EXPECT_LE(stand_ins, t.missing + slack) << "concealment or silence only for frames lost or late";
  EXPECT_LE(t.missing, stand_ins + slack) << "a lost frame costs a stand-in or ring depth";
}

INSTANTIATE_TEST_SUITE_P(Rows, ImpairedNetwork, ::testing::ValuesIn(kImpairments),
                         [](const auto& info) { return std::string(info.param.name); });

// A clean stream while two threads a processor spin: nothing stalls, nothing is
// corrupted, and the playback stream never runs dry while the machine runs
// real-time threads on time (every ordinary thread's load aside).
TEST_F(AdverseConditions, CleanStreamPlaysWithoutUnderrunWhileEveryProcessorIsBusy) {
  // Load changes when things happen, not which code runs: the impairment rows take
  // the instrumented builds through the same paths.
  if (!KW_ADVERSE_TIMING_CHECKS) GTEST_SKIP() << "a timing check of the build users get";
  make_frames(kLoadFrames, 99);
  testenv::Recorder recorder(host_server, "BlackHole_2ch.monitor", 2);
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= 4800; }, 5000ms));
  start_host();
  std::this_thread::sleep_for(300ms);

  uint64_t underruns_before = 0, underruns_after = 0, longest_gap_usec = 0;
  size_t busy = 0;
  bool real_time_sender = false;
  uint32_t deepest = 0, cap = 0, steepest_rise = 0;
  double mean_depth = 0.0;
  testenv::StallProbe stalls;
  {
    BusyProcessors load;
    busy = load.count();
    std::this_thread::sleep_for(300ms);
    underruns_before = underruns();
    if (host_queue()) host_queue()->take_longest_request_gap_usec();
    RingDepthProbe depth;
    real_time_sender = send_stream(kAudioPort);
    std::this_thread::sleep_for(300ms);
    underruns_after = underruns();
    longest_gap_usec = host_queue() ? host_queue()->take_longest_request_gap_usec() : 0;
    stalls.stop();
    depth.stop();
    deepest = depth.deepest();
    cap = depth.cap();
    steepest_rise = depth.steepest_rise();
    mean_depth = depth.mean();
    expect_host_alive(recorder);
  }
  auto pieces = stop_and_read(recorder);
  Tally t = tally(pieces, kLoadFrames);
  std::printf("%zu busy threads, %s sender: heard %zu of %u, concealed %u, silent %u, "
              "underruns %llu, server silences %u, longest wait for a request %.1f ms, a real-time "
              "thread held off for up to %.1f ms; ring %.1f frames on average, %u at most (cap %u), rising by %u within "
              "%lld ms; glitches %u = %.0f per minute\n",
              busy, real_time_sender ? "SCHED_FIFO" : "ordinary", t.heard.size(), kLoadFrames,
              t.concealed, t.silent,
              static_cast<unsigned long long>(underruns_after - underruns_before), t.server_gaps,
              double(longest_gap_usec) / 1000,
              stalls.longest_ms(), mean_depth,
              deepest, cap, steepest_rise, static_cast<long long>(kCloseSamples.count()), t.glitches,
              per_minute(t.glitches, kLoadFrames));

  EXPECT_LE(deepest, cap) << "the ring's cap";
  EXPECT_TRUE(t.in_order) << "frames heard in the order sent, none twice";
  EXPECT_LE(t.longest_concealment, kMaxConcealedFrames) << "then silence";
  if (!KW_ADVERSE_TIMING_CHECKS) return;
  ASSERT_FALSE(t.heard.empty());
  EXPECT_EQ(t.heard.back(), kLoadFrames - 1) << "the Host played on to the last frame";
  if (stalls.kept_time()) {
    EXPECT_EQ(underruns_after, underruns_before) << "the sound server never ran out of data";
    EXPECT_EQ(t.server_gaps, 0u) << "no sound replaced by the server's silence";
  } else {
    std::printf("underruns not judged: the machine held real-time threads off too long\n");
  }
}

// Senders on two addresses of this machine: the fixture's socket sends from
// 127.0.0.1, `other` from 127.0.0.2 (all of 127/8 is loopback, and allowed).
class CompetingSenders : public AdverseConditions {
 protected:
  void SetUp() override {
    AdverseConditions::SetUp();
    other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in from = loopback(0);
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &from.sin_addr), 1);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  }
  void TearDown() override {
    AdverseConditions::TearDown();
    if (other >= 0) close(other);
  }

  // The recording of "BlackHole 2ch" while the Host runs; started before the Host.
  std::unique_ptr<testenv::Recorder> record_host() {
    auto recorder = std::make_unique<testenv::Recorder>(host_server, "BlackHole_2ch.monitor", 2);
    EXPECT_TRUE(eventually([&] { return recorder->frames() >= 4800; }, 5000ms));
    start_host();
    std::this_thread::sleep_for(300ms);
    return recorder;
  }

  int other = -1;
};

std::vector<uint32_t> numbers(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

// While the Sender streams, a second address sends its own frames numbered 25
// ahead of the Sender's: by sequence alone they would push the Sender's frames
// out as late. What is heard is the Sender's stream and nothing else.
TEST_F(CompetingSenders, AnInterloperAheadInSequenceIsNeverHeard) {
  constexpr uint32_t kLead = 25, kInterloperFrom = 10;
  make_frames(kRowFrames, 31);  // the Sender's, frames 0..299
  make_frames(kRowFrames, 32);  // the interloper's, 300..599
  auto recorder = record_host();
  every_10ms(kRowFrames, [&](uint32_t f) {
    send_datagram(sock, make_datagram(kFirstSequence + f, frames[f]), kAudioPort);
    if (f >= kInterloperFrom)
      send_datagram(other, make_datagram(kFirstSequence + f + kLead, frames[kRowFrames + f]),
                    kAudioPort);
  });
  std::this_thread::sleep_for(300ms);
  Tally t = tally(stop_and_read(*recorder), kRowFrames);

  ASSERT_FALSE(t.heard.empty());
  EXPECT_LT(*std::max_element(t.heard.begin(), t.heard.end()), kRowFrames)
      << "a frame of the interloper was heard";
  EXPECT_TRUE(t.in_order);
  if (!KW_ADVERSE_TIMING_CHECKS) return;
  EXPECT_EQ(t.heard, numbers(0, kRowFrames)) << "exactly the Sender's stream";
}

// Once the Sender has been quiet for longer than its hold, a Sender on another
// address is heard from its first frame, though its numbers lie within the late
// window behind the first one's and the first one's numbers are not 3 s old.
TEST_F(CompetingSenders, ANewSenderOnAnotherAddressIsHeardOnceTheFirstHasStopped) {
  constexpr uint32_t kFrames = 100, kBehind = 30;
  static_assert(kBehind < kLateWindow);
  make_frames(2 * kFrames, 33);
  auto recorder = record_host();
  every_10ms(kFrames, [&](uint32_t f) {
    send_datagram(sock, make_datagram(kFirstSequence + f, frames[f]), kAudioPort);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSenderHoldMs) + 300ms);
  every_10ms(kFrames, [&](uint32_t f) {
    send_datagram(other, make_datagram(kFirstSequence + kFrames - kBehind + f, frames[kFrames + f]),
                  kAudioPort);
  });
  std::this_thread::sleep_for(300ms);
  Tally t = tally(stop_and_read(*recorder), 2 * kFrames);

  EXPECT_TRUE(t.in_order);
  ASSERT_FALSE(t.heard.empty());
  EXPECT_EQ(t.heard.back(), 2 * kFrames - 1) << "the second Sender is heard";
  if (!KW_ADVERSE_TIMING_CHECKS) return;
  EXPECT_EQ(t.heard, numbers(0, 2 * kFrames)) << "both streams whole, the second from its first";
}

// A flood of random sequence numbers from another address for 2 s, a pause of
// 1 s, then a clean stream: it is heard within 0.5 s of its start and keeps at
// least 90 % of its frames. The flood repeats one frame, frame 0 of the recording.
TEST_F(CompetingSenders, ACleanStreamAfterAFloodFromAnotherAddressIsHeard) {
  constexpr uint32_t kFloodTicks = 200, kFloodPerTick = 100;
  constexpr uint32_t kStreamFrames = 300, kFirstTwoSeconds = 200, kWithinHalfASecond = 50;
  make_frames(1 + kStreamFrames, 34);
  auto recorder = record_host();
  every_10ms(kFloodTicks, [&](uint32_t tick) {
    for (uint32_t i = 0; i < kFloodPerTick; ++i) {
      auto seq = uint32_t(draw(35, tick * kFloodPerTick + i, 0) * 0x1p32);
      send_datagram(other, make_datagram(seq, frames[0]), kAudioPort);
    }
  });
  std::this_thread::sleep_for(1s);
  every_10ms(kStreamFrames, [&](uint32_t f) {
    send_datagram(sock, make_datagram(kFirstSequence + f, frames[1 + f]), kAudioPort);
  });
  std::this_thread::sleep_for(300ms);
  Tally t = tally(stop_and_read(*recorder), 1 + kStreamFrames);

  std::vector<uint32_t> heard;  // the stream's frames, numbered from 0
  for (uint32_t f : t.heard)
    if (f > 0) heard.push_back(f - 1);
  auto first_two_seconds = std::count_if(heard.begin(), heard.end(),
                                         [&](uint32_t f) { return f < kFirstTwoSeconds; });
  std::printf("after the flood: first frame heard %d, heard %zu of %u, %ld of the first %u\n",
              heard.empty() ? -1 : int(heard.front()), heard.size(), kStreamFrames,
              long(first_two_seconds), kFirstTwoSeconds);
  ASSERT_FALSE(heard.empty()) << "the stream was heard";
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_LT(heard.front(), kWithinHalfASecond) << "heard within 0.5 s of its start";
  EXPECT_GE(heard.size() * 10, size_t(kStreamFrames) * 9) << "at least 90 % of its frames";
}

}  // namespace
}  // namespace kw
