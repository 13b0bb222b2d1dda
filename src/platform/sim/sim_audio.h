// In-memory audio: a device table the test writes, default devices, and queues the
// test drives by hand (deliver captured bytes, pull played buffers).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/sim/journal.h"
#include "platform/virtual_mic_setup.h"

namespace kw::sim {

struct SimDevice {
  platform::AudioDeviceID id = 0;
  std::optional<std::string> name;
  std::optional<std::string> uid;
  uint32_t transport = 0;
  std::optional<std::vector<uint32_t>> input_channels = std::vector<uint32_t>{};
  std::optional<std::vector<uint32_t>> output_channels = std::vector<uint32_t>{};
};

class SimAudio;

class SimAudioQueue : public platform::AudioQueue {
 public:
  SimAudioQueue(SimAudio& owner, bool input, platform::StreamFormat format,
                platform::AudioQueueCallback callback);
  ~SimAudioQueue() override;

  bool set_current_device(const std::string& uid) override;
  platform::AudioBuffer* allocate_buffer(uint32_t capacity) override;
  bool enqueue(platform::AudioBuffer& buffer) override;
  bool start() override;
  bool pause() override;
  void stop() override;

  // Input: fills the oldest enqueued buffer with the bytes and calls back; false
  // when no buffer is enqueued or the queue is not running or paused.
  bool deliver(const std::vector<uint8_t>& bytes);
  // Output: plays the oldest enqueued buffer (returns its bytes) and calls back
  // with it to be refilled; none when nothing is enqueued, not running or paused.
  std::optional<std::vector<uint8_t>> pull();

  bool input() const { return input_; }
  const platform::StreamFormat& format() const { return format_; }
  const std::string& device_uid() const { return device_uid_; }
  bool running() const { return running_; }
  bool paused() const { return paused_; }
  size_t enqueued() const { return queued_.size(); }
  size_t allocated() const { return buffers_.size(); }

  int fail_allocations = 0;  // the next N allocations fail

 private:
  struct Storage {
    platform::AudioBuffer buffer;
    std::vector<uint8_t> bytes;
  };
  SimAudio& owner_;
  bool input_;
  platform::StreamFormat format_;
  platform::AudioQueueCallback callback_;
  std::string device_uid_;
  bool running_ = false;  // from start() to stop()
  bool paused_ = false;   // no buffer moves while set
  std::vector<std::unique_ptr<Storage>> buffers_;
  std::deque<platform::AudioBuffer*> queued_;
};

class SimAudio : public platform::AudioSystem {
 public:
  explicit SimAudio(Journal& journal) : journal_(journal) {}

  std::optional<std::vector<platform::AudioDeviceID>> device_ids() override;
  std::optional<std::string> name(platform::AudioDeviceID device) override;
  std::optional<std::string> uid(platform::AudioDeviceID device) override;
  std::optional<uint32_t> transport_type(platform::AudioDeviceID device) override;
  std::optional<std::vector<uint32_t>> stream_channels(platform::AudioDeviceID device,
                                                        platform::AudioScope scope) override;
  std::optional<platform::AudioDeviceID> default_device(platform::DefaultDevice which) override;
  bool set_default_device(platform::DefaultDevice which, platform::AudioDeviceID device) override;
  std::unique_ptr<platform::AudioQueue> new_input_queue(
      const platform::StreamFormat& format, platform::AudioQueueCallback callback) override;
  std::unique_ptr<platform::AudioQueue> new_output_queue(
      const platform::StreamFormat& format, platform::AudioQueueCallback callback) override;

  // Test controls.
  std::vector<SimDevice> devices;
  bool fail_device_list = false;
  bool fail_queue_creation = false;
  bool fail_queue_start = false;
  std::map<platform::DefaultDevice, platform::AudioDeviceID> defaults;
  SimAudioQueue* last_input = nullptr;   // the live queues, null once disposed
  SimAudioQueue* last_output = nullptr;
  int queues_created = 0;

 private:
  friend class SimAudioQueue;
  const SimDevice* find(platform::AudioDeviceID id) const;
  Journal& journal_;
};

// Adds `device` to the device table, or answers `failure`. The test sets both
// before the set-up starts and reads the table only after the main queue has heard
// the answer, so the table needs no lock of its own.
class SimVirtualMicSetup : public platform::VirtualMicSetup {
 public:
  SimVirtualMicSetup(SimAudio& audio, Journal& journal) : audio_(audio), journal_(journal) {}
  std::optional<std::string> install() override;

  std::optional<std::string> failure;
  SimDevice device;
  // While held, a set-up waits in the background until release().
  void hold();
  void release();

 private:
  SimAudio& audio_;
  Journal& journal_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;  // guarded by mutex_
};

}  // namespace kw::sim
