// How PulseAudio's sinks and sources become the system's audio devices. Pure data,
// no libpulse: the connection fills a snapshot, this turns it into devices.
//
// - Every sink is an output direction, every source that is not a monitor an input
//   direction. A sink and a source with the same description form one device with
//   both directions (the k-th sink of a description pairs with its k-th source, in
//   index order); name = description.
// - uid = "pulse:" + the object name of the device's source, or of its sink when it
//   has no input ("pulse:alsa_input.usb-Blue_Yeti-00.analog-stereo",
//   "pulse:BlackHole_2ch_in"). Object names are unique within a server (sinks and
//   sources share one namespace) and survive a replug and a server restart, so the
//   uid does too, whatever the order of the devices or how many share a description.
//   The source comes first because the one uid the program keeps is a microphone's
//   (the Sender's choice), and a microphone is a device with its source. A device
//   whose source comes and goes changes uid (and id) with it, which is accepted: a
//   device without its source is no microphone to remember, and the Host looks its
//   output up by name. The card's name would outlast such a change, but virtual
//   devices have no card, one card may carry several sources, and the snapshot
//   would cost a third request.
// - Device ids come from a registry that never forgets during the run: the same uid
//   always gets the same id, 1 upwards (0 is never used).
// - Transport: virtual unless the source's device.class is "sound" (for a sink-only
//   device, the sink's); then USB, Bluetooth or built-in by device.bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace kw::linux_platform {

// One sink or source as the server reports it.
struct PulseEndpoint {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t channels = 0;
  std::string device_class;  // property device.class
  std::string bus;           // property device.bus
  bool monitor = false;      // a source that monitors a sink
};

struct PulseSnapshot {
  std::vector<PulseEndpoint> sinks;
  std::vector<PulseEndpoint> sources;
  std::string default_sink;
  std::string default_source;
};

struct PulseDevice {
  platform::AudioDeviceID id = 0;
  std::string uid;
  std::string name;
  std::optional<PulseEndpoint> sink;    // the output direction
  std::optional<PulseEndpoint> source;  // the input direction
  uint32_t transport = platform::kTransportVirtual;
};

constexpr uint32_t kTransportBuiltIn = platform::fourcc("bltn");
constexpr uint32_t kTransportUSB = platform::fourcc("usb ");
constexpr uint32_t kTransportBluetooth = platform::fourcc("blue");

class PulseDeviceIds {
 public:
  platform::AudioDeviceID id_for(const std::string& uid);

 private:
  std::map<std::string, platform::AudioDeviceID> ids_;
  platform::AudioDeviceID next_ = 1;
};

// The devices of a snapshot: devices with a sink in sink index order, then
// source-only devices in source index order.
std::vector<PulseDevice> build_devices(const PulseSnapshot& snapshot, PulseDeviceIds& ids);

}  // namespace kw::linux_platform
