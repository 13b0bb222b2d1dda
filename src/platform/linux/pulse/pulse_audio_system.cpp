// The AudioSystem interface over one server's device table and its queues.
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_devices.h"
#include "platform/linux/pulse/pulse_input_queue.h"
#include "platform/linux/pulse/pulse_output_queue.h"
#include "platform/linux/rtkit/rtkit_realtime.h"

namespace kw::linux_platform {

namespace {

using platform::AudioDeviceID;
using platform::AudioScope;
using platform::DefaultDevice;

// Keeps no device data of its own: the getters look the ID up in devices_ on each call and return
// nullopt when it is not found. Two getters called in a row may therefore see different tables,
// and a caller must be ready for the second one to fail.
class PulseAudioSystem final : public platform::AudioSystem {
 public:
  explicit PulseAudioSystem(std::string server)
      : devices_(std::make_shared<PulseDevices>(std::move(server))) {}

  std::optional<std::vector<AudioDeviceID>> device_ids() override { return devices_->ids(); }

  void raise_network_audio_thread() override { make_thread_high_priority(); }

  std::optional<std::string> name(AudioDeviceID device) override {
    auto d = devices_->find(device);
    if (!d) return std::nullopt;
    return d->name;
  }

  std::optional<std::string> uid(AudioDeviceID device) override {
    auto d = devices_->find(device);
    if (!d) return std::nullopt;
    return d->uid;
  }

  std::optional<uint32_t> transport_type(AudioDeviceID device) override {
    auto d = devices_->find(device);
    if (!d) return std::nullopt;
    return d->transport;
  }

  // Tells an unknown device (nullopt) from one that lacks the direction (an empty list). An
  // endpoint counts as a single stream, so a stereo sink without a source gives {2} for output and
  // {} for input. A scope other than Input reads the sink.
  std::optional<std::vector<uint32_t>> stream_channels(AudioDeviceID device,
                                                        AudioScope scope) override {
    auto d = devices_->find(device);
    if (!d) return std::nullopt;
    const auto& endpoint = scope == AudioScope::Input ? d->source : d->sink;
    if (!endpoint) return std::vector<uint32_t>{};
    return std::vector<uint32_t>{endpoint->channels};
  }

  // Anything but Input, SystemOutput included, reads the default sink.
  std::optional<AudioDeviceID> default_device(DefaultDevice which) override {
    return devices_->default_device(which == DefaultDevice::Input);
  }

  // SystemOutput has no separate setting here: it is the default sink as well.
  bool set_default_device(DefaultDevice which, AudioDeviceID device) override {
    return devices_->set_default(which == DefaultDevice::Input, device);
  }

  std::unique_ptr<platform::AudioQueue> new_input_queue(
      const platform::StreamFormat& format, platform::AudioQueueCallback callback) override {
    if (!callback) return nullptr;
    // The queue takes its own share of devices_, because its destructor still locks the connection
    // reached through it. No stream is opened before start().
    return std::make_unique<PulseInputQueue>(devices_, format, callback);
  }

  std::unique_ptr<platform::AudioQueue> new_output_queue(
      const platform::StreamFormat& format, platform::AudioQueueCallback callback) override {
    if (!callback) return nullptr;
    // Shares devices_ in the same way as an input queue, so both directions use one connection.
    return std::make_unique<PulseOutputQueue>(devices_, format, callback);
  }

 private:
  std::shared_ptr<PulseDevices> devices_;  // shared with the queues, which may outlive us
};

}  // namespace

// Names no server, which leaves the choice to libpulse.
std::unique_ptr<platform::AudioSystem> make_pulse_audio_system() {
  return std::make_unique<PulseAudioSystem>(std::string());
}

std::unique_ptr<platform::AudioSystem> make_pulse_audio_system(const std::string& server) {
  return std::make_unique<PulseAudioSystem>(server);
}

}  // namespace kw::linux_platform
