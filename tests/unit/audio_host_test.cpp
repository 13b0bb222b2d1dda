#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/kestrowin_delegate.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sim_fixture.h"

namespace kw {
namespace {

constexpr int64_t kNow = 1'700'000'000;

AudioDatagram datagram(uint32_t seq, int16_t first_sample = 0) {
  AudioDatagram d{};
  write_audio_header(d, seq);
  store_le16(d.data() + kAudioHeaderSize, first_sample);
  return d;
}

class ReceiverTest : public test::SimTest {
 protected:
  bool accept(uint32_t seq, int64_t now = kNow, size_t len = kAudioDatagramSize) {
    auto d = datagram(seq, int16_t(seq));
    return host_accept_datagram(d.data(), len, now);
  }
};

TEST_F(ReceiverTest, AcceptanceRules) {
  struct Step {
    const char* name;
    uint32_t seq;
    int64_t now;
    bool accepted;
  };
  const Step steps[] = {
      {"first datagram, any number", 1000, kNow, true},
      {"duplicate", 1000, kNow, false},
      {"N-49 is late", 1000 - 49, kNow, false},
      {"N+1", 1001, kNow, true},
      {"N-50 is a restarted sender", 1001 - 50, kNow, true},
      {"behind the new number", 941, kNow, false},
      {"a repeat at 2 s is still a duplicate", 951, kNow + 2, false},
      {"a repeat after 3 s", 951, kNow + 3, true},
      {"to the top", 0xFFFFFFFF, kNow + 3, true},
      {"across the wrap", 0, kNow + 3, true},
  };
  for (const auto& s : steps) {
    int64_t before = g_last_rx_packet;
    EXPECT_EQ(accept(s.seq, s.now), s.accepted) << s.name;
    EXPECT_EQ(g_last_rx_packet, s.accepted ? s.now : before) << s.name;
  }
}

TEST_F(ReceiverTest, MalformedDatagramsChangeNothing) {
  auto bad_magic = datagram(5);
  bad_magic[7] ^= 1;
  EXPECT_FALSE(host_accept_datagram(bad_magic.data(), bad_magic.size(), kNow));
  EXPECT_FALSE(accept(5, kNow, kAudioDatagramSize - 1));
  EXPECT_FALSE(accept(5, kNow, 0));
  MutexLock lock(g_rx_lock);
  EXPECT_EQ(g_buffered, 0u);
  EXPECT_FALSE(g_has_rx_seq);
  EXPECT_EQ(g_last_rx_packet, 0);
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// All a datagram may change.
struct ReceiverState {
  std::vector<uint8_t> ring;
  uint32_t write_idx, read_idx, buffered, last_seq;
  bool has_seq;
  int64_t last_rx_packet;
  bool operator==(const ReceiverState&) const = default;
};

ReceiverState receiver_state() {
  MutexLock lock(g_rx_lock);
  return {{&g_ring[0][0], &g_ring[0][0] + sizeof g_ring},
          g_write_idx, g_read_idx, g_buffered, g_last_rx_seq, g_has_rx_seq,
          g_last_rx_packet.load()};
}

class SenderHoldTest : public ReceiverTest {
 protected:
  SenderHold hold;
};

// Two allowed Senders, A and B (both on the allow-list), and A restarted on a new
// port. Times in ms; the clock's seconds follow them.
TEST_F(SenderHoldTest, OneAddressAtATimeUntilItsHolderIsQuietFor500Ms) {
  constexpr const char* A = "192.168.1.10";
  constexpr const char* B = "192.168.1.20";
  struct Step {
    const char* name;
    const char* ip;
    uint16_t port;
    uint32_t seq;
    int64_t ms;
    bool accepted;
    size_t len = kAudioDatagramSize;
  };
  const Step steps[] = {
      {"a malformed datagram takes no hold", B, 6000, 1, 0, false, 100},
      {"the first Sender takes the hold", A, 5000, 1000, 0, true},
      {"another address 25 ahead", B, 6000, 1025, 10, false},
      {"the Sender goes on", A, 5000, 1001, 20, true},
      {"another address 499 ms after the Sender", B, 6000, 1026, 519, false},
      {"the Sender restarted on a new port, 50 behind", A, 5001, 951, 600, true},
      {"its datagram 48 behind that is late", A, 5001, 903, 610, false},
      {"a late datagram renews the hold too", B, 6000, 1027, 1100, false},
      {"quiet for 500 ms: B gets in at a number A's would make late", B, 6000, 940, 1110, true},
      {"now A is refused", A, 5001, 952, 1120, false},
      {"B from a new port", B, 6001, 941, 1130, true},
      {"B's duplicate", B, 6001, 941, 1140, false},
      {"B restarted 1 behind after 3 s of silence", B, 6002, 940, 4140, true},
  };
  for (const auto& s : steps) {
    auto before = receiver_state();
    auto d = datagram(s.seq, int16_t(s.seq));
    bool accepted = host_receive_datagram(hold, address(s.ip, s.port), d.data(), s.len,
                                          kNow + s.ms / 1000, s.ms);
    EXPECT_EQ(accepted, s.accepted) << s.name;
    auto after = receiver_state();
    if (!accepted) {
      EXPECT_TRUE(after == before) << s.name << ": a dropped datagram changed the receiver";
      continue;
    }
    EXPECT_EQ(after.last_seq, s.seq) << s.name;
    EXPECT_EQ(after.last_rx_packet, kNow + s.ms / 1000) << s.name;
    uint32_t newest = (after.write_idx - 1) & kRingMask;
    EXPECT_EQ(load_le16(&after.ring[newest * kFrameBytes]), int16_t(s.seq)) << s.name;
  }
}

uint32_t buffered() {
  MutexLock lock(g_rx_lock);
  return g_buffered;
}

std::vector<int16_t> play() {
  std::vector<uint8_t> out(kPlaybackBufferBytes, 0xEE);
  fill_playback_buffer(out.data());
  std::vector<int16_t> left;
  for (size_t i = 0; i < kFrameSamples; ++i) {
    EXPECT_EQ(load_le16(out.data() + 4 * i), load_le16(out.data() + 4 * i + 2));
    left.push_back(load_le16(out.data() + 4 * i));
  }
  return left;
}

class PlaybackTest : public ReceiverTest {
 protected:
  void arrive(uint32_t seq, std::initializer_list<int16_t> head) {
    auto d = datagram(seq);
    size_t i = 0;
    for (int16_t s : head) store_le16(d.data() + kAudioHeaderSize + 2 * i++, s);
    ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
  }
};

TEST_F(PlaybackTest, PrefillThenPlayThenConcealThenSilence) {
  arrive(1, {100});
  arrive(2, {200});
  EXPECT_EQ(play()[0], 0);  // two frames are not enough to start
  EXPECT_EQ(buffered(), 2u);
  arrive(3, {-32768, 1, -1, 300});
  EXPECT_EQ(play()[0], 100);
  EXPECT_EQ(buffered(), 2u);
  EXPECT_EQ(play()[0], 200);
  auto last = play();
  EXPECT_EQ(g_rx_peak.load(), 1.0f);

  struct Expect {
    int16_t s0, s1, s2, s3;
  };
  const Expect concealed[] = {{-21845, 0, 0, 200}, {-14563, 0, 0, 133}, {-9708, 0, 0, 88}};
  for (const auto& e : concealed) {
    auto f = play();
    EXPECT_EQ((std::vector<int16_t>{f[0], f[1], f[2], f[3]}),
              (std::vector<int16_t>{e.s0, e.s1, e.s2, e.s3}));
  }
  EXPECT_EQ(play(), std::vector<int16_t>(kFrameSamples, 0));
  {
    MutexLock lock(g_rx_lock);
    EXPECT_FALSE(g_prefilled);
  }
  EXPECT_EQ(g_rx_peak.load(), 0.0f);
  arrive(4, {400});
  EXPECT_EQ(play()[0], 0);  // idle again: waits for a new prefill
}

TEST_F(PlaybackTest, AFrameAfterTwoConcealmentsPlaysAtOnce) {
  arrive(1, {3000});
  arrive(2, {3000});
  arrive(3, {3000});
  for (int i = 0; i < 3; ++i) play();
  EXPECT_EQ(play()[0], 2000);
  EXPECT_EQ(play()[0], 1333);
  arrive(4, {-7});
  EXPECT_EQ(play()[0], -7);
  {
    MutexLock lock(g_rx_lock);
    EXPECT_EQ(g_plc_count, 0);
  }
  EXPECT_EQ(play()[0], -4);  // concealment starts over from the new frame
}

// Numbered frames arrive by a pattern (frames in each 10 ms cycle) and one buffer
// plays per cycle; a dropped frame shows as a gap in the numbers played. The
// number is written quietly (in 6-bit pieces); a loud frame has one loud sample.
// What the ring holds beyond the prefill when the playback starts, or for a whole
// second later, is excess: its silent frames go at once, sound is never cut.
TEST_F(PlaybackTest, ExcessGoesWithSilentFramesOnly) {
  struct Case {
    const char* name;
    uint32_t extra;                     // frames beyond the prefill at the start
    uint32_t (*arrivals)(int cycle);
    bool (*loud)(uint32_t number);
    std::vector<int> drop_cycles;       // the cycle of each frame skipped
    uint32_t depth_after;               // ring depth at the last buffer
  };
  auto one = [](int) { return 1u; };
  auto never_loud = [](uint32_t) { return false; };
  const Case cases[] = {
      {"steady at the prefill", 0, one, never_loud, {}, 3},
      {"a start one frame deep", 1, one, never_loud, {0}, 3},
      {"pairs and gaps after an even start", 0,
       [](int c) { return c == 0 ? 1u : c % 2 == 1 ? 2u : 0u; }, never_loud, {}, 4},
      {"a start-up backlog of 7", 7, one, never_loud, {0, 0, 0, 0, 0, 0, 0}, 3},
      {"deep for 99 buffers at a time", 0,
       [](int c) { return c % 100 == 1 ? 2u : c % 100 == 0 && c > 0 ? 0u : 1u; }, never_loud, {}, 4},
      {"a burst, deep for a second", 0,
       [](int c) { return c == 300 ? 3u : c == 301 || c == 302 ? 0u : 1u; }, never_loud, {}, 3},
      {"a burst that stays: one frame of it is kept", 0,
       [](int c) { return c == 300 ? 3u : 1u; }, never_loud, {399}, 4},
      {"speech is kept until a pause", 4, one, [](uint32_t n) { return n <= 300; },
       {300, 300, 300, 300}, 3},
      {"sound for 3 s is never cut", 2, one, [](uint32_t n) { return n <= 300; },
       {300, 300}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_process_state();
    uint32_t number = 1;
    auto next = [&] {
      auto d = datagram(number);
      store_le16(d.data() + kAudioHeaderSize, int16_t(number & 63));
      store_le16(d.data() + kAudioHeaderSize + 2, int16_t(number >> 6));
      if (c.loud(number)) store_le16(d.data() + kAudioHeaderSize + 4, 20000);
      ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
      ++number;
    };
    for (uint32_t i = 0; i < kPrefillFrames - 1 + c.extra; ++i) next();
    std::vector<int> drops;
    uint32_t expected = 1, depth = 0;
    for (int cycle = 0; cycle < 410; ++cycle) {
      for (uint32_t i = 0; i < c.arrivals(cycle); ++i) next();
      depth = buffered();
      auto f = play();
      uint32_t played = uint32_t(f[0]) | uint32_t(f[1]) << 6;
      ASSERT_GE(played, expected) << "cycle " << cycle;
      for (; expected < played; ++expected) drops.push_back(cycle);
      expected = played + 1;
    }
    EXPECT_EQ(drops, c.drop_cycles);
    EXPECT_EQ(depth, c.depth_after);
  }
}

// A steady tone with two frames of excess from the start: after 4 s without a
// pause it plays 0.42 % faster until both frames are gone, then on bit-exact.
// No sample is cut: the tone runs on without a seam (each sample follows from the
// two before it, as in a sine), and nothing is concealed.
TEST_F(PlaybackTest, SoundWithoutAPauseIsPlayedOutFasterWithoutASeam) {
  constexpr double kOmega = 2 * 3.14159265358979 * 997.0 / kSampleRate;
  constexpr double kAmplitude = 10000;
  uint64_t sample = 0;
  std::vector<std::vector<int16_t>> sent;
  auto arrive_tone = [&](uint32_t seq) {
    AudioDatagram d{};
    write_audio_header(d, seq);
    std::vector<int16_t> frame(kFrameSamples);
    for (auto& s : frame) s = int16_t(std::lround(kAmplitude * std::sin(kOmega * double(sample++))));
    for (size_t i = 0; i < kFrameSamples; ++i) store_le16(d.data() + kAudioHeaderSize + 2 * i, frame[i]);
    sent.push_back(frame);
    ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
  };
  uint32_t seq = 1;
  for (uint32_t i = 0; i < kPrefillFrames + 1; ++i) arrive_tone(seq++);
  const uint64_t sped_before = sped_up_buffers();
  std::vector<int16_t> heard;
  constexpr int kCycles = 1200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    arrive_tone(seq++);
    auto f = play();
    heard.insert(heard.end(), f.begin(), f.end());
  }
  const double two_cos = 2 * std::cos(kOmega);
  double worst = 0;
  size_t worst_at = 0;
  for (size_t n = 2; n < heard.size(); ++n) {
    double residual = std::fabs(heard[n] - two_cos * heard[n - 1] + heard[n - 2]);
    if (residual > worst) worst = residual, worst_at = n;
  }
  EXPECT_LT(worst, 40.0) << "a seam at sample " << worst_at;
  EXPECT_EQ(sped_up_buffers() - sped_before, 2 * kFrameSamples / SpeedUpResampler::kSkewSamples)
      << "two frames removed, 2 samples a buffer";
  // Back at the prefill, playing sent frames bit-exact.
  std::vector<int16_t> last(heard.end() - long(kFrameSamples), heard.end());
  EXPECT_EQ(last, sent[sent.size() - kPrefillFrames]) << "the prefill deep before it played";
}

// The same tone, but the Sender stops while a frame is being played out faster:
// every sample it sent is still heard, the last one as sent, and the samples the
// speed-up had saved of the unfinished frame become a fade to silence.
TEST_F(PlaybackTest, AStreamThatEndsDuringASpeedUpIsHeardToItsLastSample) {
  constexpr double kOmega = 2 * 3.14159265358979 * 997.0 / kSampleRate;
  uint64_t sample = 0;
  int16_t last_sent = 0;
  auto arrive_tone = [&](uint32_t seq) {
    AudioDatagram d{};
    write_audio_header(d, seq);
    for (size_t i = 0; i < kFrameSamples; ++i) {
      last_sent = int16_t(std::lround(10000 * std::sin(kOmega * double(sample++))));
      store_le16(d.data() + kAudioHeaderSize + 2 * i, last_sent);
    }
    ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
  };
  uint32_t seq = 1;
  for (uint32_t i = 0; i < kPrefillFrames + 2; ++i) arrive_tone(seq++);
  const uint64_t sped_before = sped_up_buffers();
  std::vector<int16_t> heard;
  for (int cycle = 0; cycle < 460 + 8; ++cycle) {
    if (cycle < 460) arrive_tone(seq++);  // the speed-up began at 4 s
    auto f = play();
    heard.insert(heard.end(), f.begin(), f.end());
  }
  const uint64_t sped = sped_up_buffers() - sped_before;
  ASSERT_GT(sped, 0u);
  ASSERT_LT(sped, kFrameSamples / SpeedUpResampler::kSkewSamples) << "still on the first frame";
  const size_t last = size_t(sample - sped * SpeedUpResampler::kSkewSamples) - 1;
  ASSERT_LT(last + 1, heard.size());
  EXPECT_EQ(heard[last], last_sent) << "the last sample sent is heard as sent";
  const double two_cos = 2 * std::cos(kOmega);
  double worst = 0;
  size_t worst_at = 0;
  for (size_t n = 2; n <= last; ++n) {
    double residual = std::fabs(heard[n] - two_cos * heard[n - 1] + heard[n - 2]);
    if (residual > worst) worst = residual, worst_at = n;
  }
  EXPECT_LT(worst, 40.0) << "a seam at sample " << worst_at;
  EXPECT_LE(std::abs(heard[last + 1]), std::abs(heard[last])) << "a fade, not a step";
  EXPECT_EQ(heard.size() % kFrameSamples, 0u);
}

// Before the playback has started (a stream can wait 2 s for an idle sink) the
// ring keeps 250 frames of a stream that goes on; while it plays, 10, or the
// backlog it started with, which it works off and which never grows again.
TEST_F(PlaybackTest, TheRingKeepsAStartUpBacklogAndCapsAPlayingRing) {
  struct Case {
    const char* name;
    uint32_t step;          // from one sequence number to the next
    uint32_t before_start;  // frames arriving before the first buffer plays
    uint32_t then;          // frames arriving after it
    uint32_t depth;         // the ring's depth then
    int16_t oldest;         // the number of its oldest frame
  };
  const Case cases[] = {
      {"an awake sink", 1, 3, 20, 10, 14},
      {"a stream that took 2 s to start", 1, 200, 20, 207, 14},
      {"a stream that never started", 1, 300, 0, 250, 51},
      {"a stream losing a frame in two", 2, 200, 0, 200, 1},
      {"numbers that jump: a flood", kLateWindow + 1, 200, 0, 10, 191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_process_state();
    uint32_t n = 1;  // frames numbered in their first sample
    auto arrive = [&] {
      auto d = datagram(1 + (n - 1) * c.step, int16_t(n));
      store_le16(d.data() + kAudioHeaderSize + 2, 20000);
      ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
      ++n;
    };
    for (uint32_t i = 0; i < c.before_start; ++i) arrive();
    if (c.then != 0) {
      EXPECT_EQ(play()[0], 1) << "the first frame plays first";
    }
    for (uint32_t i = 0; i < c.then; ++i) arrive();
    MutexLock lock(g_rx_lock);
    EXPECT_EQ(g_buffered, c.depth);
    EXPECT_EQ(int16_t(load_le16(g_ring[g_read_idx])), c.oldest);
  }
}

// A playback that runs but found the ring dry (a stalled network or sender) waits
// for the prefill again within the plain cap: only a starting playback stream may
// leave a backlog behind.
TEST_F(PlaybackTest, ARingThatRanDryWhilePlayingRefillsWithinThePlainCap) {
  uint32_t seq = 1;
  auto arrive = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++seq) {
      auto d = datagram(seq, int16_t(seq));
      ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow));
    }
  };
  arrive(kPrefillFrames);
  for (uint32_t i = 0; i < kPrefillFrames + kMaxConcealedFrames + 1; ++i) play();
  arrive(20);
  EXPECT_EQ(buffered(), kMaxBufferedFrames) << "while it waits for the prefill";
  play();
  arrive(20);
  EXPECT_EQ(buffered(), kMaxBufferedFrames) << "and once it plays again";
}

using sim::SimDevice;
const std::vector<uint32_t> kStereo = {2};
const std::vector<uint32_t> kNone = {};

class DeviceTest : public test::SimTest {};

TEST_F(DeviceTest, FindDeviceByNameTakesTheFirstThatQualifies) {
  machine->audio.devices = {
      {1, "BlackHole 2ch", "out-only", 0, kNone, kStereo},
      {2, std::nullopt, "nameless", 0, kStereo, kStereo},
      {3, "My BlackHole 2ch Loop", std::nullopt, 0, kStereo, kStereo},
      {4, "BlackHole 2ch (copy)", "bh-4", 0, kStereo, kStereo},
      {5, "blackhole 2ch", "bh-5", 0, kStereo, kStereo},
  };
  platform::AudioDeviceID id = 0;
  std::string uid;
  ASSERT_TRUE(find_device_by_name(kVirtualMicName, &id, &uid, true));
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(uid, "bh-4");
  ASSERT_TRUE(find_device_by_name(kVirtualMicName, &id, nullptr, false));
  EXPECT_EQ(id, 1u);
  EXPECT_FALSE(find_device_by_name("Nothing", &id, nullptr, false));
  machine->audio.fail_device_list = true;
  EXPECT_FALSE(find_device_by_name(kVirtualMicName, &id, nullptr, false));
}

TEST_F(DeviceTest, VirtualMicNeverStaysTheSpeakers) {
  using platform::DefaultDevice;
  struct Case {
    const char* name;
    std::vector<SimDevice> devices;
    platform::AudioDeviceID default_output;
    platform::AudioDeviceID output_after, system_after;
  };
  const SimDevice bh{7, "BlackHole 2ch", "bh", 0, kStereo, kStereo};
  const SimDevice speakers{8, "MacBook Pro Speakers", "spk", 0, kNone, kStereo};
  const SimDevice headphones{9, "Headphones", "hp", 0, kNone, kStereo};
  const SimDevice loop{10, "Null Output", "null", platform::kTransportVirtual, kNone, kStereo};
  const SimDevice mic{11, "USB Microphone", "usb", 0, kStereo, kNone};
  const Case cases[] = {
      {"moves to the speakers", {bh, headphones, speakers}, 7, 8, 8},
      {"no speakers: first hardware output", {loop, mic, bh, headphones}, 7, 9, 9},
      {"only virtual outputs: stays", {loop, mic, bh}, 7, 7, 0},
      {"another default: untouched", {bh, speakers}, 9, 9, 0},
  };
  for (const auto& c : cases) {
    machine->audio.devices = c.devices;
    machine->audio.defaults = {{DefaultDevice::Output, c.default_output},
                               {DefaultDevice::SystemOutput, 0}};
    ensure_blackhole_never_hijacks_speakers(7);
    EXPECT_EQ(machine->audio.defaults[DefaultDevice::Output], c.output_after) << c.name;
    EXPECT_EQ(machine->audio.defaults[DefaultDevice::SystemOutput], c.system_after) << c.name;
  }
}

// The playback rests until audio arrives and again once it stops; what plays
// first, after silence while the ring fills to its prefill, is the first frame.
TEST_F(DeviceTest, PlaybackPausesWhileNoAudioArrives) {
  machine->audio.devices = {{7, "BlackHole 2ch", "bh", 0, kStereo, kStereo}};
  KestrowinDelegate delegate;
  delegate.attachHostAudioQueueIfAvailable();
  auto* queue = machine->audio.last_output;
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->paused()) << "until audio arrives";
  machine->journal.clear();

  struct Step {
    const char* name;
    int64_t now;
    uint32_t datagrams;  // accepted just before, numbered on
    bool paused;
  };
  const Step steps[] = {
      {"a time-out with nothing arriving", kNow, 0, true},
      {"a datagram resumes it", kNow + 2, 1, false},
      {"the prefill fills", kNow + 2, 2, false},
      {"3 s after the last one", kNow + 5, 0, false},
      {"more than 3 s", kNow + 6, 0, true},
  };
  uint32_t seq = 1;
  std::vector<int16_t> heard;  // first sample of each buffer played while resumed
  size_t empty = 0;            // buffers played with nothing in them
  for (const auto& s : steps) {
    for (uint32_t i = 0; i < s.datagrams; ++i, ++seq) {
      auto d = datagram(seq, int16_t(1000 + seq));
      ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), s.now));
    }
    follow_audio_arrival(s.datagrams > 0, s.now);
    EXPECT_EQ(queue->paused(), s.paused) << s.name;
    if (s.paused) {
      EXPECT_FALSE(queue->pull()) << s.name;
      continue;
    }
    for (int i = 0; i < 5; ++i) {
      auto played = queue->pull();
      ASSERT_TRUE(played) << s.name;
      if (played->empty())
        ++empty;
      else
        heard.push_back(load_le16(played->data()));
    }
  }
  // The buffers enqueued at the start are empty; silence while the ring fills,
  // then the first frame, and the last one concealed when the stream ends.
  EXPECT_EQ(empty, size_t(kPlaybackBufferCount));
  EXPECT_EQ(heard, (std::vector<int16_t>{0, 0, 0, 0, 0, 1001, 1002, 1003, 668, 445, 296}));
  EXPECT_EQ(machine->journal.entries(),
            (std::vector<std::string>{"audio.output_queue.start", "audio.output_queue.pause"}));

  delegate.stopHostReceiver();  // takes the queue back before disposing of it
  machine->journal.clear();
  for (uint32_t i = 0; i < kPrefillFrames; ++i, ++seq) {
    auto d = datagram(seq);
    ASSERT_TRUE(host_accept_datagram(d.data(), d.size(), kNow + 20));
  }
  follow_audio_arrival(true, kNow + 20);
  EXPECT_TRUE(machine->journal.entries().empty()) << "no queue left to resume";
}

TEST_F(DeviceTest, AttachBindsFourBuffersOnTheVirtualMicOnce) {
  KestrowinDelegate delegate;
  delegate.attachHostAudioQueueIfAvailable();
  EXPECT_FALSE(delegate.hostOutputQueue);  // no device yet

  machine->audio.devices = {{7, "BlackHole 2ch", "bh", 0, kStereo, kStereo}};
  delegate.attachHostAudioQueueIfAvailable();
  auto* queue = machine->audio.last_output;
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->device_uid(), "bh");
  EXPECT_EQ(queue->format().channels, 2u);
  EXPECT_EQ(queue->enqueued(), 4u);
  EXPECT_TRUE(queue->paused()) << "until audio arrives";
  delegate.attachHostAudioQueueIfAvailable();
  EXPECT_EQ(machine->audio.queues_created, 1);
  delegate.stopHostReceiver();
}

}  // namespace
}  // namespace kw
