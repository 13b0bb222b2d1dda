// The device table of one server, shared by the audio system and its queues (which
// may outlive it). The list and the defaults are read from the server at the calls
// that begin a lookup (device list, default device, binding a queue); the per-device
// properties come from that table, re-read once for an id it does not know. Without
// an answer from the server the table is empty, so every lookup fails visibly.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/pulse_device_table.h"

namespace kw::linux_platform {

class PulseDevices {
 public:
  explicit PulseDevices(std::string server) : connection_(std::move(server)) {}

  PulseConnection& connection() { return connection_; }

  // Re-reads the table from the server; false (and an empty table) without an answer.
  bool refresh();

  std::optional<std::vector<platform::AudioDeviceID>> ids();
  std::optional<PulseDevice> find(platform::AudioDeviceID id);
  std::optional<platform::AudioDeviceID> default_device(bool input);
  bool set_default(bool input, platform::AudioDeviceID id);
  // The sink (output) or source (input) name of the device with this uid, read now.
  std::optional<std::string> endpoint_for_uid(const std::string& uid, bool input);

 private:
  PulseConnection connection_;
  std::mutex mutex_;  // guards the fields below
  PulseDeviceIds ids_;
  std::vector<PulseDevice> devices_;
  std::string default_sink_, default_source_;
};

}  // namespace kw::linux_platform
