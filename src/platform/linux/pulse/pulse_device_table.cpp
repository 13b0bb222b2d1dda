/*
 * Builds the device list from one snapshot in three steps. Both endpoint lists are put in index
 * order, sinks then open one device each and sources join them by description or open their own,
 * and a last pass derives uid, id and transport from the endpoint that names the device. Ids stay
 * the same between snapshots only if the caller passes the same registry each time.
 */
#include "platform/linux/pulse/pulse_device_table.h"

#include <algorithm>

namespace kw::linux_platform {

namespace {

uint32_t transport_of(const PulseEndpoint& endpoint) {
  if (endpoint.device_class != "sound") return platform::kTransportVirtual;
  if (endpoint.bus == "usb") return kTransportUSB;
  if (endpoint.bus == "bluetooth") return kTransportBluetooth;
  return kTransportBuiltIn;
}

// The pointers lead into the caller's vector, which must stay alive and unchanged while they are
// in use.
std::vector<const PulseEndpoint*> by_index(const std::vector<PulseEndpoint>& endpoints,
                                           bool skip_monitors) {
  std::vector<const PulseEndpoint*> sorted;
  for (const auto& e : endpoints)
    if (!(skip_monitors && e.monitor)) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const PulseEndpoint* a, const PulseEndpoint* b) { return a->index < b->index; });
  return sorted;
}

}  // namespace

platform::AudioDeviceID PulseDeviceIds::id_for(const std::string& uid) {
  auto [it, added] = ids_.try_emplace(uid, next_);
  if (added) ++next_;
  return it->second;
}

std::vector<PulseDevice> build_devices(const PulseSnapshot& snapshot, PulseDeviceIds& ids) {
  auto sinks = by_index(snapshot.sinks, false);
  auto sources = by_index(snapshot.sources, true);

  // Devices by description: the k-th sink meets the k-th source.
  std::vector<PulseDevice> devices;
  // Slots are positions, not pointers, because devices may reallocate as it grows.
  std::map<std::string, std::vector<size_t>> with_sink;  // description -> device slots
  for (const PulseEndpoint* sink : sinks) {
    with_sink[sink->description].push_back(devices.size());
    devices.push_back({0, {}, sink->description, *sink, std::nullopt, 0});
  }
  std::map<std::string, size_t> sources_seen;  // description -> sources taken so far
  for (const PulseEndpoint* source : sources) {
    // k is the number of earlier sources with this description. With two sinks and three sources
    // called X, k runs 0, 1, 2: the first two sources join the sinks and the third gets its own
    // device.
    size_t k = sources_seen[source->description]++;
    auto slots = with_sink.find(source->description);
    if (slots != with_sink.end() && k < slots->second.size())
      devices[slots->second[k]].source = *source;
    else
      devices.push_back({0, {}, source->description, std::nullopt, *source, 0});
  }

  for (PulseDevice& device : devices) {
    // Each device was opened by a sink or a source, so without a source the sink is set.
    const PulseEndpoint& named_by = device.source ? *device.source : *device.sink;
    device.uid = "pulse:";
    device.uid += named_by.name;
    device.id = ids.id_for(device.uid);
    device.transport = transport_of(named_by);
  }
  return devices;
}

}  // namespace kw::linux_platform
