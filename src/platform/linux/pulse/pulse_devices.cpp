#include "platform/linux/pulse/pulse_devices.h"

#include <chrono>

namespace kw::linux_platform {

bool PulseDevices::refresh() {
  // Read before the snapshot: a change while it is taken makes the next call read again.
  auto version = connection_.table_version();
  auto snapshot = connection_.snapshot();
  std::lock_guard lock(mutex_);
  if (!snapshot) {
    devices_.clear();
    default_sink_.clear();
    default_source_.clear();
    read_at_.reset();
    return false;
  }
  read_at_ = version;
  devices_ = build_devices(*snapshot, ids_);
  default_sink_ = std::move(snapshot->default_sink);
  default_source_ = std::move(snapshot->default_source);
  return true;
}

bool PulseDevices::refresh_if_changed() {
  {
    auto version = connection_.table_version();
    std::lock_guard lock(mutex_);
    // A server that left a request unanswered may be hung: its table is not trusted.
    if (version && read_at_ == version && !connection_.slow()) return true;
  }
  return refresh();
}

std::optional<std::vector<platform::AudioDeviceID>> PulseDevices::ids() {
  if (!refresh_if_changed()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::vector<platform::AudioDeviceID> ids;
  for (const auto& d : devices_) ids.push_back(d.id);
  return ids;
}

std::optional<PulseDevice> PulseDevices::find(platform::AudioDeviceID id) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !refresh()) break;
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
      if (d.id == id) return d;
  }
  return std::nullopt;
}

std::optional<platform::AudioDeviceID> PulseDevices::default_device(bool input) {
  if (!refresh_if_changed()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::string& name = input ? default_source_ : default_sink_;
  for (const auto& d : devices_) {
    const auto& endpoint = input ? d.source : d.sink;
    if (endpoint && endpoint->name == name) return d.id;
  }
  return std::nullopt;  // none, or a monitor source
}

bool PulseDevices::set_default(bool input, platform::AudioDeviceID id) {
  auto device = find(id);
  if (!device) return false;
  const auto& endpoint = input ? device->source : device->sink;
  if (!endpoint) return false;
  if (!(input ? connection_.set_default_source(endpoint->name)
              : connection_.set_default_sink(endpoint->name)))
    return false;
  // The server confirms the call before the change may have happened: PipeWire's
  // session manager applies a default a moment later, and reading it back at once
  // shows the previous device. So the change counts once the server's own events
  // show it; a server that reports no changes is taken at its word.
  const auto deadline =
      std::chrono::steady_clock::now() + connection_.budget(PulseConnection::kRequestTimeout);
  for (;;) {
    auto version = connection_.table_version();
    if (!version) {
      std::lock_guard lock(mutex_);
      (input ? default_source_ : default_sink_) = endpoint->name;
      return true;
    }
    if (!refresh()) return false;
    {
      std::lock_guard lock(mutex_);
      if ((input ? default_source_ : default_sink_) == endpoint->name) return true;
    }
    if (!connection_.wait_for_table_change(*version, deadline)) return false;
  }
}

std::optional<PulseEndpoint> PulseDevices::endpoint_for_uid(const std::string& uid, bool input) {
  if (!refresh()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d.uid != uid) continue;
    const auto& endpoint = input ? d.source : d.sink;
    return endpoint;
  }
  return std::nullopt;
}

}  // namespace kw::linux_platform
