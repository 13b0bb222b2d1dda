/*
 * Narrows the audio service's device list to microphones worth offering, keeping its order; a
 * device whose name or uid cannot be read is skipped.
 */
#include "sender/input_mics.h"

#include "platform/platform.h"

namespace kw {

namespace {
constexpr std::string_view kVirtualMicFamily = "BlackHole";
}

std::vector<MicrophoneRecord> list_physical_input_mics() {
  std::vector<MicrophoneRecord> mics;
  auto& audio = *platform::current().audio;
  auto ids = audio.device_ids();
  if (!ids) return mics;
  for (platform::AudioDeviceID id : *ids) {
    if (audio.transport_type(id).value_or(0) == platform::kTransportVirtual) continue;
    auto channels = audio.stream_channels(id, platform::AudioScope::Input);
    if (!channels || channels->empty()) continue;
    uint32_t sum = 0;
    for (uint32_t c : *channels) sum += c;
    // A device can list streams that carry no channels, so the sum decides, not the number of
    // streams.
    if (sum == 0) continue;
    auto name = audio.name(id);
    if (!name) continue;
    auto uid = audio.uid(id);
    if (!uid) continue;
    // Catches a device of that family even when its transport type is not reported as virtual.
    if (name->find(kVirtualMicFamily) != std::string::npos) continue;
    mics.push_back({std::move(*name), std::move(*uid)});
  }
  return mics;
}

}  // namespace kw
