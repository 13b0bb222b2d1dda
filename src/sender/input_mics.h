// The machine's physical input microphones, in the order the system lists them.
#pragma once

#include <string>
#include <vector>

namespace kw {

struct MicrophoneRecord {
  std::string name;
  std::string uid;
};

// Devices with input channels that are neither virtual nor named like the
// virtual microphone; an unreadable device list gives an empty list.
std::vector<MicrophoneRecord> list_physical_input_mics();

}  // namespace kw
