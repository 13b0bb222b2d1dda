// Level through the whole audio path, on each sound server: a tone sung into a mono
// or a stereo microphone on the "Sender" machine, captured by the platform's input
// queue (mono), played by the Host's output queue (the same sample to both channels)
// into "BlackHole 2ch" on the "Host" machine, and recorded there by a mono or a
// stereo application. Every listener must hear what was sung at its level: a server
// that sums channels where it should average them (+3 dB, clipping) fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "host/playback.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "pulse_testenv.h"
#include "sender/capture_queue.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::AudioQueue;
using testenv::CaptureLog;
using testenv::capture_callback;
using testenv::eventually;
using testenv::g_capture;

constexpr int kAmplitude = 20000;  // summed channels would clip above 23170

// 1 kHz at kAmplitude: 48 samples a period, the peak on a sample.
std::vector<int16_t> tone(size_t frames, int channels) {
  std::vector<int16_t> out;
  out.reserve(frames * size_t(channels));
  for (size_t n = 0; n < frames; ++n) {
    auto s = int16_t(std::lround(kAmplitude * std::sin(2 * std::numbers::pi * double(n) / 48)));
    for (int c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

int peak(const int16_t* begin, const int16_t* end) {
  int p = 0;
  for (const int16_t* s = begin; s != end; ++s) p = std::max(p, std::abs(int(*s)));
  return p;
}

// The Host's output queue plays a mono signal to both channels.
struct MonoSource {
  std::vector<int16_t> signal;
  std::atomic<size_t> next{0};
};
MonoSource* g_source = nullptr;

void play_mono(AudioQueue& queue, AudioBuffer& buffer) {
  MonoSource& source = *g_source;
  size_t frame = source.next.load();
  for (size_t i = 0; i < kFrameSamples; ++i, ++frame) {
    int16_t s = frame < source.signal.size() ? source.signal[frame] : 0;
    std::memcpy(buffer.data + 4 * i, &s, 2);
    std::memcpy(buffer.data + 4 * i + 2, &s, 2);
  }
  source.next = frame;
  buffer.byte_size = kPlaybackBufferBytes;
  queue.enqueue(buffer);
}

struct LevelCase {
  const char* name;
  int microphone_channels;
  int listener_channels;
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class Level : public ::testing::TestWithParam<LevelCase> {
 protected:
  void TearDown() override {
    for (const auto& module : modules_) testenv::pactl(sender_, "unload-module " + module);
  }

  // The microphone of the case on the Sender: its uid and the sink that feeds it.
  void plug_microphone(int channels, std::string* uid, std::string* feed) {
    if (channels == 1) {
      *uid = "pulse:FakeMic";
      *feed = "MicFeed";
      return;
    }
    modules_.push_back(testenv::pactl(
        sender_, "load-module module-null-sink sink_name=StereoFeed rate=48000 channels=2 "
                 "sink_properties=device.description=StereoFeed"));
    modules_.push_back(testenv::pactl(
        sender_, "load-module module-remap-source source_name=StereoMic "
                 "master=StereoFeed.monitor channels=2 \"source_properties='device.description="
                 "\\\"Stereo Microphone\\\" device.class=sound'\""));
    for (auto& m : modules_) {
      ASSERT_FALSE(m.empty()) << "could not load the stereo microphone";
      m.erase(m.find_last_not_of('\n') + 1);
    }
    *uid = "pulse:StereoMic";
    *feed = "StereoFeed";
  }

  const std::string sender_ = testenv::pulse_server("Sender");
  const std::string host_ = testenv::pulse_server("Host");
  std::vector<std::string> modules_;
};

TEST_P(Level, EveryListenerHearsTheMicrophoneAtItsLevel) {
  const LevelCase& c = GetParam();
  std::string uid, feed;
  ASSERT_NO_FATAL_FAILURE(plug_microphone(c.microphone_channels, &uid, &feed));

  // The Sender captures the microphone.
  auto sender_audio = linux_platform::make_pulse_audio_system(sender_);
  ASSERT_TRUE(eventually([&] { return sender_audio->device_ids().has_value(); }, 2000ms));
  CaptureLog log;
  g_capture = &log;
  auto input = sender_audio->new_input_queue(kCaptureFormat, capture_callback);
  ASSERT_TRUE(eventually([&] { return input->set_current_device(uid); }, 2000ms)) << uid;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(input->enqueue(*input->allocate_buffer(kCaptureBufferBytes)));
  ASSERT_TRUE(input->start());
  ASSERT_TRUE(eventually([&] { return log.callbacks >= 10; }, 5000ms));
  std::vector<int16_t> sung(size_t(kSampleRate / 5) * size_t(c.microphone_channels), 0);
  auto sound = tone(kSampleRate, c.microphone_channels);
  sung.insert(sung.end(), sound.begin(), sound.end());
  testenv::Player singer(sender_, feed, c.microphone_channels, std::move(sung));
  singer.wait();
  ASSERT_TRUE(singer.ok());
  std::this_thread::sleep_for(300ms);
  input->stop();
  g_capture = nullptr;
  std::vector<int16_t> captured(log.samples.begin(), log.samples.begin() + long(log.count));
  const int captured_peak = peak(captured.data(), captured.data() + captured.size());

  // The Host plays it into BlackHole, where an application listens.
  MonoSource source;
  source.signal = captured;
  g_source = &source;
  auto host_audio = linux_platform::make_pulse_audio_system(host_);
  testenv::Recorder listener(host_, "BlackHole_2ch_in", c.listener_channels);
  ASSERT_TRUE(eventually([&] { return listener.frames() >= 4800; }, 5000ms));
  auto output = host_audio->new_output_queue(kPlaybackFormat, play_mono);
  ASSERT_TRUE(output->set_current_device("pulse:BlackHole_2ch_in"));
  for (int i = 0; i < 4; ++i) {
    AudioBuffer* buffer = output->allocate_buffer(kPlaybackBufferBytes);
    buffer->byte_size = 0;
    output->enqueue(*buffer);
  }
  ASSERT_TRUE(output->start());
  ASSERT_TRUE(eventually([&] { return source.next >= captured.size() + kSampleRate / 5; },
                         10000ms));
  std::this_thread::sleep_for(200ms);
  output->stop();
  g_source = nullptr;
  auto heard = listener.stop();
  ASSERT_TRUE(listener.ok());
  const int heard_peak = peak(heard.data(), heard.data() + heard.size());

  const double captured_ratio = double(captured_peak) / kAmplitude;
  const double heard_ratio = double(heard_peak) / kAmplitude;
  std::cout << testenv::server_label() << " " << c.name << ": captured x" << captured_ratio
            << ", heard x" << heard_ratio << "\n";
  EXPECT_NEAR(captured_ratio, 1.0, 0.01) << "the Sender's capture";
  EXPECT_NEAR(heard_ratio, 1.0, 0.01) << "what the listener hears";
}

INSTANTIATE_TEST_SUITE_P(MicrophoneAndListener, Level,
                         ::testing::Values(LevelCase{"MonoMicMonoListener", 1, 1},
                                           LevelCase{"MonoMicStereoListener", 1, 2},
                                           LevelCase{"StereoMicMonoListener", 2, 1},
                                           LevelCase{"StereoMicStereoListener", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw
