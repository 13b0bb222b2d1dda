// The device table of one server, shared by the audio system and its queues (which
// may outlive it). The calls that begin a lookup (device list, default device) read
// the list and the defaults from the server when it reported a change since the
// last read (or cannot report changes, or left a request unanswered); binding a
// queue always reads them. The
// per-device properties come from that table, re-read once for an id it does not
// know. Without an answer from the server the table is empty, so every lookup fails
// visibly. A change made by another client shows once its event has arrived, a few
// milliseconds after that client's call returned.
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
  // refresh() unless the table read last is still current.
  bool refresh_if_changed();

  std::optional<std::vector<platform::AudioDeviceID>> ids();
  std::optional<PulseDevice> find(platform::AudioDeviceID id);
  std::optional<platform::AudioDeviceID> default_device(bool input);
  // Sets the server's default and returns once its change events show it (within
  // the request time-out; false when they do not).
  bool set_default(bool input, platform::AudioDeviceID id);
  // The sink (output) or source (input) of the device with this uid, read now.
  std::optional<PulseEndpoint> endpoint_for_uid(const std::string& uid, bool input);

 private:
  PulseConnection connection_;
  std::mutex mutex_;  // guards the fields below
  PulseDeviceIds ids_;
  std::vector<PulseDevice> devices_;
  std::string default_sink_, default_source_;
  // The connection's table version the table was read at; none when it may be stale.
  std::optional<uint64_t> read_at_;
};

}  // namespace kw::linux_platform
