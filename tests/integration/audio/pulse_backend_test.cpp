// The PulseAudio backend against a real private daemon (the fixture's "Host"; the
// restart tests run daemons of their own).
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_output_queue.h"
#include "pulse_testenv.h"
#include "host/playback.h"
#include "sender/capture_queue.h"

namespace kw {
namespace {

using testenv::eventually;
using testenv::find_samples;
using testenv::CaptureLog;
using testenv::capture_callback;
using testenv::g_capture;

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioDeviceID;
using platform::AudioQueue;
using platform::AudioScope;
using platform::AudioSystem;
using platform::DefaultDevice;
using Clock = std::chrono::steady_clock;

// Gives nothing both when the backend has no device table and when no device has the name. The
// table is asked for on every call, so the function can be polled to wait for a device to appear
// or go.
std::optional<AudioDeviceID> find_named(AudioSystem& audio, const std::string& name) {
  auto ids = audio.device_ids();
  if (!ids) return std::nullopt;
  std::optional<AudioDeviceID> found;
  for (AudioDeviceID id : *ids)
    if (audio.name(id) == name) {
      // A duplicate name fails the test but does not end the search, and the last match is
      // returned. Each caller thereby also checks that a sink and a source of the same name were
      // merged into one device.
      EXPECT_FALSE(found) << "two devices named " << name;
      found = id;
    }
  return found;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each test gets a new AudioSystem, but the daemon outlives it. Default devices and loaded modules
// carry over from test to test, so a test unloads what it loads and sets the defaults it relies
// on.
class PulseBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testenv::pulse_server("Host");
    audio = linux_platform::make_pulse_audio_system(server);
    // Making the audio system succeeds without a server too, so the first query is what shows that
    // the daemon answers. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(audio->device_ids()) << "no daemon at " << server;
  }
  std::string server;
  std::unique_ptr<AudioSystem> audio;
};

TEST_F(PulseBackend, DeviceTableMapsSinksAndSources) {
  auto ids = audio->device_ids();
  ASSERT_TRUE(ids);
  // Holds for every listed device: 0 is never an id, and the monitor source that PulseAudio adds
  // to each sink is not listed as a device.
  for (AudioDeviceID id : *ids) {
    EXPECT_NE(id, 0u);
    auto name = audio->name(id);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->find("Monitor of"), std::string::npos) << "monitor listed: " << *name;
  }

  auto blackhole = find_named(*audio, "BlackHole 2ch");
  ASSERT_TRUE(blackhole) << "one device for the null sink and the remap source";
  // A mono input of a stereo output (the virtual microphone's shape).
  EXPECT_EQ(audio->stream_channels(*blackhole, AudioScope::Input), std::vector<uint32_t>{1});
  EXPECT_EQ(audio->stream_channels(*blackhole, AudioScope::Output), std::vector<uint32_t>{2});
  EXPECT_EQ(audio->transport_type(*blackhole), platform::kTransportVirtual);
  EXPECT_EQ(audio->uid(*blackhole), "pulse:BlackHole_2ch_in") << "named by its source";

  auto mic = find_named(*audio, "Fake Microphone");
  ASSERT_TRUE(mic);
  EXPECT_EQ(audio->stream_channels(*mic, AudioScope::Input), std::vector<uint32_t>{1});
  // A known device without streams in a direction has an empty list. That differs from an unknown
  // id, which has no value at all, as the end of this test checks.
  EXPECT_EQ(audio->stream_channels(*mic, AudioScope::Output), std::vector<uint32_t>{});
  ASSERT_TRUE(audio->transport_type(*mic));
  EXPECT_NE(*audio->transport_type(*mic), platform::kTransportVirtual);
  EXPECT_EQ(audio->uid(*mic), "pulse:FakeMic");

  auto feed = find_named(*audio, "MicFeed");
  ASSERT_TRUE(feed);
  EXPECT_EQ(audio->stream_channels(*feed, AudioScope::Input), std::vector<uint32_t>{});
  EXPECT_EQ(audio->stream_channels(*feed, AudioScope::Output), std::vector<uint32_t>{1});
  EXPECT_EQ(audio->transport_type(*feed), platform::kTransportVirtual);
  EXPECT_EQ(audio->uid(*feed), "pulse:MicFeed") << "no source: named by its sink";

  auto speakers = find_named(*audio, "Speakers");
  ASSERT_TRUE(speakers);
  EXPECT_NE(audio->transport_type(*speakers), platform::kTransportVirtual);

  std::set<std::string> uids;
  for (AudioDeviceID id : *ids) uids.insert(audio->uid(id).value_or(""));
  EXPECT_EQ(uids.size(), ids->size()) << "uids are unique";
  EXPECT_EQ(audio->device_ids(), ids) << "ids are stable";

  // An id above every listed one cannot be in the table: with a highest id of 7 this asks for
  // 1007. The devices found above ensure that the list is not empty, which the dereference needs.
  AudioDeviceID unknown = *std::max_element(ids->begin(), ids->end()) + 1000;
  EXPECT_FALSE(audio->name(unknown));
  EXPECT_FALSE(audio->uid(unknown));
  EXPECT_FALSE(audio->transport_type(unknown));
  EXPECT_FALSE(audio->stream_channels(unknown, AudioScope::Input));
}

TEST_F(PulseBackend, DevicesComeAndGoWithTheirIds) {
  // pactl prints the index of the loaded module, which is the handle for unloading it later. An
  // empty answer means that nothing was loaded.
  std::string sink_module =
      testenv::pactl(server, "load-module module-null-sink sink_name=Extra "
                             "sink_properties=device.description=Extra");
  ASSERT_FALSE(sink_module.empty());
  // Seen as soon as the server has reported the change.
  std::optional<AudioDeviceID> extra;
  // The lambda assigns as well as tests, so once the wait succeeds extra holds the id from the
  // last poll.
  ASSERT_TRUE(eventually([&] { return (extra = find_named(*audio, "Extra")).has_value(); },
                         2000ms));
  EXPECT_EQ(audio->stream_channels(*extra, AudioScope::Input), std::vector<uint32_t>{});
  EXPECT_EQ(audio->stream_channels(*extra, AudioScope::Output), std::vector<uint32_t>{2});

  EXPECT_EQ(audio->uid(*extra), "pulse:Extra");

  // The source joins the device, which from then on is named by it: a new uid, so
  // a new id; without the source again the device is the sink's with its old id.
  std::string source_module = testenv::pactl(
      server, "load-module module-remap-source source_name=Extra_in master=Extra.monitor "
              "source_properties=device.description=Extra");
  ASSERT_FALSE(source_module.empty());
  std::optional<AudioDeviceID> joined;
  // Having a value is not enough: until the source is noticed, the sink-only device is still found
  // under the old id. Requiring a different id makes the wait last until the two have been joined.
  ASSERT_TRUE(eventually(
      [&] { return (joined = find_named(*audio, "Extra")).has_value() && joined != extra; },
      2000ms))
      << "one device for the sink and the source, with a new id";
  EXPECT_EQ(audio->uid(*joined), "pulse:Extra_in");
  EXPECT_EQ(audio->stream_channels(*joined, AudioScope::Input), std::vector<uint32_t>{2});
  EXPECT_EQ(audio->stream_channels(*joined, AudioScope::Output), std::vector<uint32_t>{2});
  EXPECT_FALSE(audio->name(*extra)) << "the sink-only device is gone";

  // The source goes first because it reads from the sink's monitor. The comparison after it wants
  // exactly the old id, not just a device of that name.
  testenv::pactl(server, "unload-module " + source_module);
  EXPECT_TRUE(eventually([&] { return find_named(*audio, "Extra") == extra; }, 2000ms));
  testenv::pactl(server, "unload-module " + sink_module);
  EXPECT_TRUE(eventually([&] { return !find_named(*audio, "Extra"); }, 2000ms));
  EXPECT_FALSE(audio->name(*extra));

  // Loads the sink under the same name once more. Its uid is pulse:Extra again, and the id follows
  // the uid even though the device was missing from the table in between.
  sink_module = testenv::pactl(server, "load-module module-null-sink sink_name=Extra "
                                       "sink_properties=device.description=Extra");
  EXPECT_TRUE(eventually([&] { return find_named(*audio, "Extra") == extra; }, 2000ms))
      << "the same device gets its id back";
  testenv::pactl(server, "unload-module " + sink_module);
}

TEST_F(PulseBackend, DefaultInputAndOutputReadAndWrite) {
  auto mic = find_named(*audio, "Fake Microphone");
  auto speakers = find_named(*audio, "Speakers");
  auto blackhole = find_named(*audio, "BlackHole 2ch");
  auto feed = find_named(*audio, "MicFeed");
  ASSERT_TRUE(mic && speakers && blackhole && feed);
  // Sets a known state first, since the defaults may have been left different by an earlier test
  // on the same daemon.
  ASSERT_TRUE(audio->set_default_device(DefaultDevice::Input, *mic));
  ASSERT_TRUE(audio->set_default_device(DefaultDevice::Output, *speakers));
  EXPECT_EQ(audio->default_device(DefaultDevice::Input), mic);
  EXPECT_EQ(audio->default_device(DefaultDevice::Output), speakers);
  EXPECT_EQ(audio->default_device(DefaultDevice::SystemOutput), speakers);

  EXPECT_TRUE(audio->set_default_device(DefaultDevice::Input, *blackhole));
  EXPECT_EQ(audio->default_device(DefaultDevice::Input), blackhole);
  // Asks the server itself, so the change is shown to have reached it and not only the backend's
  // own view. The newline is part of pactl's output.
  EXPECT_EQ(testenv::pactl(server, "get-default-source"), "BlackHole_2ch_in\n");
  EXPECT_TRUE(audio->set_default_device(DefaultDevice::Output, *blackhole));
  EXPECT_EQ(audio->default_device(DefaultDevice::Output), blackhole);
  EXPECT_EQ(testenv::pactl(server, "get-default-sink"), "BlackHole_2ch\n");
  // SystemOutput and Output are one setting here: writing the first moves what the second reads
  // back, from blackhole to speakers.
  EXPECT_TRUE(audio->set_default_device(DefaultDevice::SystemOutput, *speakers));
  EXPECT_EQ(audio->default_device(DefaultDevice::Output), speakers);

  EXPECT_FALSE(audio->set_default_device(DefaultDevice::Input, *feed)) << "no source";
  EXPECT_FALSE(audio->set_default_device(DefaultDevice::Output, *mic)) << "no sink";
  EXPECT_FALSE(audio->set_default_device(DefaultDevice::Output, 999999));
  // Makes the microphone the default source again after the refused calls, so the daemon is left
  // with a microphone and speakers as its defaults.
  EXPECT_TRUE(audio->set_default_device(DefaultDevice::Input, *mic));
  EXPECT_EQ(audio->default_device(DefaultDevice::Input), mic);
}

// Hands each buffer straight back with its byte_size untouched, which keeps a queue of either
// direction cycling without producing or reading any data.
void no_op_callback(AudioQueue& queue, AudioBuffer& buffer) { queue.enqueue(buffer); }

TEST_F(PulseBackend, QueuesBindByUidInTheirDirection) {
  auto input = audio->new_input_queue(kCaptureFormat, no_op_callback);
  auto output = audio->new_output_queue(kPlaybackFormat, no_op_callback);
  // One uid serves both directions: the input queue takes the device's source and the output queue
  // its sink, although the uid is formed from the source's name. Binding fails when the device
  // lacks the side that the queue needs.
  EXPECT_TRUE(input->set_current_device("pulse:BlackHole_2ch_in"));
  EXPECT_TRUE(output->set_current_device("pulse:BlackHole_2ch_in"));
  EXPECT_TRUE(input->set_current_device("pulse:FakeMic"));
  EXPECT_FALSE(output->set_current_device("pulse:FakeMic"));
  EXPECT_FALSE(input->set_current_device("pulse:MicFeed"));
  EXPECT_FALSE(input->set_current_device("pulse:NoSuchDevice"));
  EXPECT_FALSE(output->set_current_device("pulse:BlackHole_2ch"))
      << "a device with a source is named by its source only";
  EXPECT_FALSE(output->set_current_device("BlackHole_2ch"));
}

// The callbacks get no context argument, so they report through globals, atomic because the test
// reads them while a queue runs. The counts are shared between tests, hence each use resets them
// or compares with an earlier value.
std::atomic<int> g_played{0};
std::atomic<int> g_captured{0};
void count_played(AudioQueue& queue, AudioBuffer& buffer) {
  // Fills the whole buffer with a non-zero pattern and sets byte_size to match, so each buffer
  // goes back full.
  std::fill_n(buffer.data, buffer.capacity, uint8_t(0x11));
  buffer.byte_size = buffer.capacity;
  ++g_played;
  queue.enqueue(buffer);
}
void count_captured(AudioQueue& queue, AudioBuffer& buffer) {
  ++g_captured;
  queue.enqueue(buffer);
}

// start() asks and returns: a queue whose device is gone stays silent, and plays
// by itself once the device is back.
TEST_F(PulseBackend, AQueueWhoseDeviceWentAwayPlaysWhenItComesBack) {
  const std::string load = "load-module module-null-sink sink_name=Gone "
                           "sink_properties=device.description=Gone";
  std::string module = testenv::pactl(server, load);
  ASSERT_FALSE(module.empty());
  auto output = audio->new_output_queue(kPlaybackFormat, count_played);
  // The device has to exist at this point, because binding to an unknown uid is refused. The queue
  // keeps the binding after the sink is unloaded below.
  ASSERT_TRUE(output->set_current_device("pulse:Gone"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = output->allocate_buffer(kPlaybackBufferBytes);
    buffer->byte_size = kPlaybackBufferBytes;
    output->enqueue(*buffer);
  }
  testenv::pactl(server, "unload-module " + module);
  g_played = 0;
  auto start = Clock::now();
  EXPECT_TRUE(output->start());
  EXPECT_LT(seconds_since(start), 0.5) << "start does not wait for the server";
  // At 10 ms a buffer, about 30 callbacks would fit in this time if anything were playing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(g_played, 0);

  module = testenv::pactl(server, load);
  ASSERT_FALSE(module.empty());
  // Only four buffers were enqueued, so more than ten callbacks show that buffers are being
  // played, returned and enqueued again. Neither start() nor set_current_device() is called a
  // second time.
  EXPECT_TRUE(eventually([] { return g_played > 10; }, 5000ms));
  output->stop();
  testenv::pactl(server, "unload-module " + module);
}

TEST_F(PulseBackend, CaptureDeliversExact960ByteBuffers) {
  // Declared before the queue and so destroyed after it, because the callback writes to the log
  // through g_capture for as long as the queue lives.
  CaptureLog log;
  g_capture = &log;
  auto queue = audio->new_input_queue(kCaptureFormat, capture_callback);
  ASSERT_TRUE(queue);
  ASSERT_TRUE(queue->set_current_device("pulse:FakeMic"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = queue->allocate_buffer(kCaptureBufferBytes);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(queue->enqueue(*buffer));
  }
  ASSERT_TRUE(queue->start());
  // Waits until capture is really running. If the signal were sent right after start(), its
  // beginning could be missed and the exact comparison below would fail.
  ASSERT_TRUE(eventually([&] { return log.callbacks >= 10; }, 5000ms));

  auto signal = testenv::noise(kSampleRate, 7);
  ASSERT_TRUE(testenv::speak_into_fake_mic(server, signal));
  std::this_thread::sleep_for(300ms);
  queue->stop();
  // A snapshot taken after stop() has returned. A queue still running would add about 20 callbacks
  // during the sleep that follows.
  int callbacks = log.callbacks;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.callbacks, callbacks) << "no callback after stop()";

  EXPECT_EQ(log.wrong_sizes, 0);
  EXPECT_EQ(log.failed_enqueues, 0);
  // A buffer lasts 10 ms, so the signal gives about 100, the time after it 30 and the wait before
  // it 10. The bound of 110 leaves about 30 of these 140 as slack.
  EXPECT_GE(callbacks, 110);  // 1 s of signal, 300 ms after it and the wait before
  std::vector<int16_t> captured(log.samples.begin(), log.samples.begin() + long(log.count));
  // Capture began before the signal, so its start has to be searched for. 32 samples of noise
  // locate it, and the whole second is compared from there.
  size_t at = find_samples(captured, signal.data(), 32);
  ASSERT_NE(at, std::string::npos) << "signal not captured";
  // std::equal gets no end for the second range, so this has to be fatal: a recording cut short
  // would otherwise be read past its end.
  ASSERT_LE(at + signal.size(), captured.size());
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), captured.begin() + long(at)))
      << "captured bit-exact and without gaps";
}

TEST_F(PulseBackend, CaptureDropsDataWithoutBuffersAndRestarts) {
  CaptureLog log;
  g_capture = &log;
  auto queue = audio->new_input_queue(kCaptureFormat, capture_callback);
  ASSERT_TRUE(queue->start()) << "the default source";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.callbacks, 0) << "no buffer enqueued: data dropped";
  AudioBuffer* buffer = queue->allocate_buffer(kCaptureBufferBytes);
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(queue->enqueue(*buffer));
  EXPECT_FALSE(queue->enqueue(*buffer)) << "already enqueued";
  // The callback enqueues the same buffer again each time, so a single one can be filled over and
  // over.
  EXPECT_TRUE(eventually([&] { return log.callbacks >= 20; }, 5000ms)) << "one buffer suffices";
  queue->stop();
  int callbacks = log.callbacks;
  // Nothing is enqueued after stop(), so callbacks after this start show that the queue kept its
  // buffer through the stop.
  ASSERT_TRUE(queue->start());
  EXPECT_TRUE(eventually([&] { return log.callbacks >= callbacks + 10; }, 5000ms));
  queue.reset();  // disposes while running
  // Read once the queue is destroyed. From here on no callback may run, since the log it writes to
  // is a local of this test.
  callbacks = log.callbacks;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.callbacks, callbacks);
  EXPECT_EQ(log.wrong_sizes, 0);
}

// Playback: the callback plays a known stereo signal, block after block.
struct PlaybackSource {
  // Filled before the queue starts and only read by the callback, so it needs no lock. The two
  // counters below change while the test runs and are atomic.
  std::vector<int16_t> signal;  // interleaved stereo
  std::atomic<size_t> next{0};  // next frame
  std::atomic<int> callbacks{0};
};
// Has to be set before a queue with playback_callback starts, and what it points to has to outlive
// that queue.
PlaybackSource* g_playback = nullptr;

void playback_callback(AudioQueue& queue, AudioBuffer& buffer) {
  PlaybackSource& source = *g_playback;
  source.callbacks++;
  size_t frame = source.next.load();
  size_t frames = source.signal.size() / 2;
  // Writes one block of 480 frames, each a 16-bit left and right sample, so 4 bytes a frame: frame
  // 1 puts left at byte 4 and right at byte 6. Past the end of the signal it writes zeros, so the
  // queue keeps running on silence.
  for (size_t i = 0; i < 480; ++i, ++frame) {
    int16_t left = frame < frames ? source.signal[2 * frame] : 0;
    int16_t right = frame < frames ? source.signal[2 * frame + 1] : 0;
    std::memcpy(buffer.data + 4 * i, &left, 2);
    std::memcpy(buffer.data + 4 * i + 2, &right, 2);
  }
  source.next = frame;
  buffer.byte_size = kPlaybackBufferBytes;
  queue.enqueue(buffer);
}

// Where played is found in recorded, in order and bit-exact, allowing silent gaps
// between pieces (an underrun delays what follows, it loses nothing): the number
// of gaps, or none when a sample is missing, changed or out of order.
std::optional<size_t> gaps_in_playback(const std::vector<int16_t>& recorded,
                                       const std::vector<int16_t>& played) {
  constexpr size_t kProbe = 64;  // samples that locate the signal again after a gap
  // Skips whatever was recorded before the signal. Silence in front of it is therefore not counted
  // as a gap.
  size_t at = find_samples(recorded, played.data(), kProbe);
  if (at == std::string::npos) return std::nullopt;
  size_t gaps = 0;
  // Walks both sequences together and searches only on a mismatch. Say 200 samples start at
  // position 10 and 40 zeros follow the first 100: the mismatch comes at position 110, the next 64
  // samples are found at 150, the 40 between are even in number and silent, so gaps becomes 1 and
  // matching goes on from 150.
  for (size_t i = 0; i < played.size();) {
    if (at < recorded.size() && recorded[at] == played[i]) {
      ++at, ++i;
      continue;
    }
    // Near the end fewer than 64 samples are left to look for: with 10 remaining, the probe is
    // those 10.
    size_t probe = std::min(kProbe, played.size() - i);
    size_t resumed = find_samples(recorded, played.data() + i, probe, at);
    // Samples alternate between left and right, so a gap of whole frames has an even length. An
    // odd one would mean that the channels had changed places. The test for npos comes first
    // because the distance means nothing without a match.
    if (resumed == std::string::npos || (resumed - at) % 2 != 0) return std::nullopt;
    // Only silence may be skipped. Anything else between the pieces is a changed, repeated or
    // misplaced sample and makes the whole result empty.
    if (!std::all_of(recorded.begin() + long(at), recorded.begin() + long(resumed),
                     [](int16_t sample) { return sample == 0; }))
      return std::nullopt;
    ++gaps;
    at = resumed;
  }
  return gaps;
}

TEST_F(PulseBackend, PlaybackPlaysWhatIsEnqueuedInOrder) {
  PlaybackSource source;
  // Two seconds of two channels, which the callback hands out in 200 blocks of 480 frames.
  source.signal = testenv::noise(2 * kSampleRate * 2, 11);  // 2 s, left and right differ
  g_playback = &source;

  testenv::Recorder recorder(server, "BlackHole_2ch.monitor", 2);
  // The recorder has to be delivering before playback starts, or the head of the signal would be
  // missing from the recording.
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= 4800; }, 5000ms));

  auto queue = audio->new_output_queue(kPlaybackFormat, playback_callback);
  ASSERT_TRUE(queue->set_current_device("pulse:BlackHole_2ch_in"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = queue->allocate_buffer(kPlaybackBufferBytes);
    ASSERT_TRUE(buffer);
    // The first four blocks are silence and the callback supplies the signal after them. The
    // search for the start of the signal passes over them.
    std::memset(buffer->data, 0, kPlaybackBufferBytes);
    buffer->byte_size = kPlaybackBufferBytes;
    ASSERT_TRUE(queue->enqueue(*buffer));
  }
  ASSERT_TRUE(queue->start());
  // The underrun count is not part of AudioQueue, so the concrete type is needed to read it.
  auto* pulse_queue = dynamic_cast<linux_platform::PulseOutputQueue*>(queue.get());
  ASSERT_TRUE(pulse_queue);
  // The server asks for the signal at its own pace: 2.5 s of it, however long the
  // machine takes, and never faster than it plays.
  auto started = Clock::now();
  // Runs over the same stretch as the playback, so that its verdict at the end covers the time in
  // which gaps could arise.
  testenv::StallProbe stalls;
  ASSERT_TRUE(eventually([&] { return source.callbacks >= 250; }, 20000ms));
  // Dividing this by 10 ms gives the number of blocks that real time allows: after 2.5 s that is
  // 250, and with the margin of 30 up to 280 callbacks pass.
  auto elapsed = Clock::now() - started;
  stalls.stop();
  queue->stop();
  int callbacks = source.callbacks;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(source.callbacks, callbacks) << "no callback after stop()";
  auto recorded = recorder.stop();

  // Beyond real time only by what the server buffers ahead (its target latency).
  EXPECT_LE(callbacks, elapsed / 10ms + 30);
  // The checks above hold at any speed of the machine. Those below need the recording to have kept
  // up with playback, so they are left out where real time cannot be expected.
  if (!KW_REAL_TIME_CHECKS) return;
  auto gaps = gaps_in_playback(recorded, source.signal);
  ASSERT_TRUE(gaps) << "played bit-exact and in order";
  // A machine that held real-time threads off stalls the server's own graph too,
  // which its clients are not told of.
  if (stalls.kept_time()) {
    // At most, not exactly: an underrun in the silence before or after the signal is counted by
    // the queue but leaves no gap within the signal.
    EXPECT_LE(*gaps, pulse_queue->underruns()) << "every gap is an underrun the queue saw";
  }
}

// Uses no fixture, since there must be no daemon at the address. Every question to the server has
// to come back empty or false, and the whole sequence within a second.
TEST(PulseBackendWithoutServer, FailsQuicklyAndVisibly) {
  auto start = Clock::now();
  auto audio = linux_platform::make_pulse_audio_system("unix:/nonexistent/kestrowin/native");
  EXPECT_FALSE(audio->device_ids());
  EXPECT_FALSE(audio->default_device(DefaultDevice::Input));
  EXPECT_FALSE(audio->set_default_device(DefaultDevice::Output, 1));
  EXPECT_FALSE(audio->name(1));
  // Queues and their buffers exist on the client's side, so creating, allocating and enqueueing
  // work without a server. Only binding and starting fail.
  auto input = audio->new_input_queue(kCaptureFormat, no_op_callback);
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->set_current_device("pulse:FakeMic"));
  AudioBuffer* buffer = input->allocate_buffer(kCaptureBufferBytes);
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(input->enqueue(*buffer));
  // Unlike a start on a missing device with the server connected, which succeeds and waits for the
  // device, a start with no connection is refused.
  EXPECT_FALSE(input->start());
  input->stop();
  EXPECT_LT(seconds_since(start), 1.0);
}

// A daemon of its own that the test stops, starts again, or freezes.
class PulseRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::pulse_dir();
    // The test's name becomes the daemon's name, so each test stops or freezes a daemon that no
    // other test uses.
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(testenv::pulse_script("start '" + dir + "' " + name), 0);
    server = testenv::pulse_server(name, dir);
  }
  void TearDown() override {
    // A failed assertion can leave the daemon frozen, and a stopped process does not act on an
    // ordinary termination signal until it is continued. The check for 0 matters because kill(0,
    // ...) would signal the test's own process group.
    if (int pid = testenv::pulse_pid(name, dir)) kill(pid, SIGCONT);
    testenv::pulse_script("stop '" + dir + "' " + name);
  }
  std::string dir, name, server;
};

TEST_F(PulseRestart, ReconnectsAfterTheServerRestarted) {
  auto audio = linux_platform::make_pulse_audio_system(server);
  ASSERT_TRUE(find_named(*audio, "BlackHole 2ch"));
  auto blackhole = find_named(*audio, "BlackHole 2ch");
  auto running = audio->new_output_queue(kPlaybackFormat, no_op_callback);
  ASSERT_TRUE(running->set_current_device("pulse:BlackHole_2ch_in"));
  AudioBuffer* buffer = running->allocate_buffer(kPlaybackBufferBytes);
  buffer->byte_size = kPlaybackBufferBytes;
  running->enqueue(*buffer);
  ASSERT_TRUE(running->start());

  ASSERT_EQ(testenv::stop_server(name, dir), 0);
  auto start = Clock::now();
  // The lost connection shows as an empty table. Waiting for that makes sure the next start()
  // meets a backend that knows the server is gone.
  EXPECT_TRUE(eventually([&] { return !audio->device_ids(); }, 2000ms));
  EXPECT_LT(seconds_since(start), 1.5);
  auto fresh = audio->new_output_queue(kPlaybackFormat, no_op_callback);
  // The refused start does not spoil the queue: the same object is bound, filled and started once
  // the server is back.
  EXPECT_FALSE(fresh->start()) << "no server";

  ASSERT_EQ(testenv::start_server(name, dir), 0);
  EXPECT_TRUE(eventually([&] { return audio->device_ids().has_value(); }, 10000ms))
      << "reconnected by itself";
  // The id was read before the restart and is compared with that of the new daemon's device, so a
  // caller may keep ids across a reconnect.
  EXPECT_EQ(find_named(*audio, "BlackHole 2ch"), blackhole) << "same device, same id";
  EXPECT_EQ(audio->default_device(DefaultDevice::Output), find_named(*audio, "Speakers"));
  ASSERT_TRUE(fresh->set_current_device("pulse:BlackHole_2ch_in"));
  buffer = fresh->allocate_buffer(kPlaybackBufferBytes);
  buffer->byte_size = kPlaybackBufferBytes;
  fresh->enqueue(*buffer);
  EXPECT_TRUE(fresh->start());

  start = Clock::now();
  running->stop();  // the queue of the old server: silent, and stops at once
  running.reset();
  fresh.reset();
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(PulseRestart, StartedQueuesCarryOnAfterTheServerRestarted) {
  auto audio = linux_platform::make_pulse_audio_system(server);
  auto output = audio->new_output_queue(kPlaybackFormat, count_played);
  auto input = audio->new_input_queue(kCaptureFormat, count_captured);
  ASSERT_TRUE(output->set_current_device("pulse:BlackHole_2ch_in"));
  ASSERT_TRUE(input->set_current_device("pulse:BlackHole_2ch_in"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* out = output->allocate_buffer(kPlaybackBufferBytes);
    out->byte_size = kPlaybackBufferBytes;
    output->enqueue(*out);
    // No byte_size is set for input, because the queue fills these buffers; an output buffer has
    // to say how much it holds.
    input->enqueue(*input->allocate_buffer(kCaptureBufferBytes));
  }
  ASSERT_TRUE(output->start());
  ASSERT_TRUE(input->start());
  ASSERT_TRUE(eventually([] { return g_captured > 10; }, 5000ms));

  ASSERT_EQ(testenv::stop_server(name, dir), 0);
  // The loss has to be noticed before the new daemon starts, so that the queues are known to have
  // gone through a disconnect and not merely a pause.
  ASSERT_TRUE(eventually([&] { return !audio->device_ids(); }, 2000ms));
  ASSERT_EQ(testenv::start_server(name, dir), 0);
  // Counts from before the restart must not satisfy the check, so it measures growth from here. 50
  // more buffers are half a second of sound each way, far more than the four enqueued at the
  // beginning.
  int played = g_played, captured = g_captured;
  EXPECT_TRUE(eventually([&] { return g_played > played + 50 && g_captured > captured + 50; },
                         10000ms))
      << "the owner still holds its queues and expects them to play and record";
  output->stop();
  input->stop();
}

TEST_F(PulseRestart, AHungServerDoesNotHangTheCaller) {
  auto audio = linux_platform::make_pulse_audio_system(server);
  ASSERT_TRUE(audio->device_ids());
  auto queue = audio->new_output_queue(kPlaybackFormat, count_played);
  // Binding needs an answer from the server, so it has to be done before the daemon is frozen.
  ASSERT_TRUE(queue->set_current_device("pulse:BlackHole_2ch_in"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = queue->allocate_buffer(kPlaybackBufferBytes);
    buffer->byte_size = kPlaybackBufferBytes;
    queue->enqueue(*buffer);
  }

  int pid = testenv::pulse_pid(name, dir);
  ASSERT_GT(pid, 0);
  // A stopped process keeps its sockets open, so the client sees no disconnect, only requests that
  // are never answered.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  auto start = Clock::now();
  EXPECT_TRUE(queue->start());
  EXPECT_LT(seconds_since(start), 0.5) << "start does not wait for the server";
  start = Clock::now();
  // Has to come before the failed binding below: once a request has timed out, the same call
  // returns nothing.
  EXPECT_TRUE(audio->device_ids()) << "the table read before is current: nothing to ask";
  EXPECT_LT(seconds_since(start), 0.1);
  // Binding a queue asks the server.
  auto other = audio->new_input_queue(kCaptureFormat, no_op_callback);
  start = Clock::now();
  // The first call here that waits for a reply. It gives up after a limited time, and that timeout
  // is what marks the server as possibly hung for the calls after it.
  EXPECT_FALSE(other->set_current_device("pulse:BlackHole_2ch_in"));
  EXPECT_LT(seconds_since(start), 1.5) << "a bounded wait";
  start = Clock::now();
  EXPECT_FALSE(audio->device_ids()) << "a server that may be hung has no table";
  EXPECT_FALSE(audio->default_device(DefaultDevice::Input));
  // Starting does not depend on the binding that just failed, and it is accepted although nothing
  // answers. The time limit covers this call, the stop and both queries before it.
  EXPECT_TRUE(other->start());
  other->stop();
  EXPECT_LT(seconds_since(start), 0.5)
      << "a server that left a request unanswered is not waited for again";

  // Reset while the daemon is still frozen, so what is counted below was played after it went on.
  g_played = 0;
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // The backend recovers without being made anew: its table returns once the server answers again.
  EXPECT_TRUE(eventually([&] { return audio->device_ids().has_value(); }, 10000ms));
  EXPECT_TRUE(eventually([] { return g_played > 10; }, 5000ms))
      << "the stream asked for while the server was frozen plays once it answers";
  queue->stop();
}

}  // namespace
}  // namespace kw
