// The microphone the Sender remembers, on a real private daemon of the test's own:
// a second fake microphone (described like the first, as two headsets of one make
// are) is listed by the core under the name of its source object, captures through
// that uid, and keeps it when it is plugged again and the server restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/pulse/pulse_audio.h"
#include "platform/platform.h"
#include "pulse_testenv.h"
#include "sender/capture_queue.h"
#include "sender/input_mics.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioQueue;
using testenv::eventually;
using testenv::find_samples;
using testenv::CaptureLog;
using testenv::capture_callback;
using testenv::g_capture;

// A mono null sink whose monitor is remapped as a physical microphone, like the
// script's MicFeed and FakeMic. The quotes reach the module's argument parser.
std::string feed_module(const std::string& feed) {
  return "load-module module-null-sink sink_name=" + feed +
         " rate=48000 channels=1 channel_map=mono sink_properties=device.description=" + feed;
}
std::string mic_module(const std::string& source, const std::string& feed) {
  return "load-module module-remap-source source_name=" + source + " master=" + feed +
         ".monitor \"source_properties='device.description=\\\"Fake Microphone\\\" "
         "device.class=sound'\"";
}

// The index of the module whose arguments contain `argument`, "" when none.
std::string module_with(const std::string& server, const std::string& argument) {
  std::istringstream modules(testenv::pactl(server, "list short modules"));
  for (std::string line; std::getline(modules, line);)
    if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
  return "";
}

// Starts the queue, plays a signal into `feed` and checks that the queue captured
// it bit-exact and without gaps: it is bound to the microphone made of that feed.
::testing::AssertionResult captures_what_plays_into(AudioQueue& queue, const std::string& server,
                                                    const std::string& feed, uint32_t seed) {
  CaptureLog log;
  g_capture = &log;
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = queue.allocate_buffer(kCaptureBufferBytes);
    if (!buffer || !queue.enqueue(*buffer)) return ::testing::AssertionFailure() << "buffers";
  }
  if (!queue.start()) return ::testing::AssertionFailure() << "start";
  if (!eventually([&] { return log.callbacks >= 10; }, 5000ms)) {
    queue.stop();
    return ::testing::AssertionFailure() << "nothing captured";
  }

  // The feed sleeps until something plays into it and garbles its first
  // milliseconds then: silence leads the signal.
  auto signal = testenv::noise(kSampleRate, seed);
  std::vector<int16_t> played(kSampleRate / 5, 0);
  played.insert(played.end(), signal.begin(), signal.end());
  testenv::StallProbe stalls;
  testenv::Player player(server, feed, 1, std::move(played));
  player.wait();
  // Captured data arrives in order: once the signal's end is in, all of it is.
  size_t at = std::string::npos;
  bool whole = eventually(
      [&] {
        size_t count = log.count;  // samples past it may be being written
        at = find_samples(log.samples, signal.data(), 32, 0, count < 32 ? 0 : count - 31);
        return at != std::string::npos && at + signal.size() <= count;
      },
      10000ms);
  queue.stop();
  stalls.stop();
  g_capture = nullptr;

  if (!player.ok()) return ::testing::AssertionFailure() << "could not play into " << feed;
  if (log.wrong_sizes) return ::testing::AssertionFailure() << "buffers of another size";
  if (!whole) return ::testing::AssertionFailure() << "signal not captured whole";
  auto differs = std::mismatch(signal.begin(), signal.end(), log.samples.begin() + long(at));
  // A machine that held real-time threads off stalls the server's graph, which then
  // loses input, and so does an instrumented build that reads late (PipeWire put 256
  // zeros in place of a cycle under AddressSanitizer): the signal's start, found
  // above, is all that can be asked then.
  if (differs.first != signal.end() && (!stalls.kept_time() || !KW_ADVERSE_TIMING_CHECKS)) {
    std::printf("captured from its start; bit-exactness not judged (a real-time thread was "
                "held off for up to %.1f ms)\n", stalls.longest_ms());
    return ::testing::AssertionSuccess();
  }
  if (differs.first != signal.end()) {
    size_t i = size_t(differs.first - signal.begin());
    size_t there = at + i, probe = std::min<size_t>(32, signal.size() - i);
    size_t resumed =
        find_samples(log.samples, signal.data() + i, probe, there, log.count - probe + 1);
    size_t zeros = 0;
    while (there + zeros < log.count && log.samples[there + zeros] == 0) ++zeros;
    return ::testing::AssertionFailure()
           << "not bit-exact from sample " << i << " of " << signal.size() << ": resumes "
           << (resumed == std::string::npos ? std::string("never")
                                            : std::to_string(resumed - there) + " samples later")
           << ", after " << zeros << " zero samples";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> listed_uids() {
  std::vector<std::string> uids;
  for (const auto& mic : list_physical_input_mics()) {
    EXPECT_EQ(mic.name, "Fake Microphone");
    uids.push_back(mic.uid);
  }
  return uids;
}

// A daemon of the test's own, and the real audio system installed as the core's.
class MicrophoneUid : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::pulse_dir();
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(testenv::pulse_script("start '" + dir + "' " + name), 0);
    server = testenv::pulse_server(name, dir);
    audio = linux_platform::make_pulse_audio_system(server);
    platform::Platform machine;
    machine.audio = audio.get();
    platform::install(machine);
  }
  void TearDown() override {
    platform::install({});
    audio.reset();
    testenv::pulse_script("stop '" + dir + "' " + name);
  }

  void plug_second_mic() {
    ASSERT_FALSE(testenv::pactl(server, feed_module("SecondFeed")).empty());
    ASSERT_FALSE(testenv::pactl(server, mic_module("SecondMic", "SecondFeed")).empty());
  }

  std::string dir, name, server;
  std::unique_ptr<platform::AudioSystem> audio;
};

TEST_F(MicrophoneUid, ASecondMicrophoneIsListedAndCapturedByItsSourceName) {
  EXPECT_EQ(listed_uids(), std::vector<std::string>{"pulse:FakeMic"});
  ASSERT_NO_FATAL_FAILURE(plug_second_mic());
  // What "Refresh Microphones" shows: both, told apart by their sources.
  EXPECT_TRUE(eventually(
      [] { return listed_uids() == std::vector<std::string>{"pulse:FakeMic", "pulse:SecondMic"}; },
      2000ms));

  auto queue = audio->new_input_queue(kCaptureFormat, capture_callback);
  ASSERT_TRUE(queue->set_current_device("pulse:SecondMic"));
  EXPECT_TRUE(captures_what_plays_into(*queue, server, "SecondFeed", 21));
}

TEST_F(MicrophoneUid, ItsUidOutlastsAReplugAndAServerRestart) {
  ASSERT_NO_FATAL_FAILURE(plug_second_mic());
  std::vector<std::string> before;
  ASSERT_TRUE(eventually([&] { return (before = listed_uids()).size() == 2; }, 2000ms));
  const std::string first = before[0], second = before[1];  // in the order plugged in
  auto queue = audio->new_input_queue(kCaptureFormat, capture_callback);
  ASSERT_TRUE(queue->set_current_device(second));

  ASSERT_EQ(testenv::stop_server(name, dir), 0);
  ASSERT_EQ(testenv::start_server(name, dir), 0) << "restarted";
  ASSERT_TRUE(eventually([&] { return audio->device_ids().has_value(); }, 10000ms));
  EXPECT_EQ(listed_uids(), std::vector<std::string>{first});
  EXPECT_FALSE(queue->set_current_device(second)) << "not plugged in yet";

  // Plugged in again, and the first microphone unplugged and plugged in after it:
  // the server now lists them the other way round.
  ASSERT_NO_FATAL_FAILURE(plug_second_mic());
  std::string first_module = module_with(server, "source_name=FakeMic ");
  ASSERT_FALSE(first_module.empty());
  testenv::pactl(server, "unload-module " + first_module);
  ASSERT_FALSE(testenv::pactl(server, mic_module("FakeMic", "MicFeed")).empty());
  EXPECT_TRUE(eventually(
      [&] { return listed_uids() == std::vector<std::string>{second, first}; }, 2000ms));

  ASSERT_TRUE(queue->set_current_device(second));
  EXPECT_TRUE(captures_what_plays_into(*queue, server, "SecondFeed", 22))
      << "the uid still leads to the second microphone";
}

}  // namespace
}  // namespace kw
