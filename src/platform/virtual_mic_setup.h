// Creating the virtual microphone the Host plays into: a loopback output described
// "BlackHole 2ch" and an input of what it plays, described the same, kept across a
// restart of the sound server and the next login.
#pragma once

#include <optional>
#include <string>

namespace kw::platform {

class VirtualMicSetup {
 public:
  virtual ~VirtualMicSetup() = default;
  // Called from a background thread; blocks until the device exists and is kept,
  // or until it failed. A failure leaves the user's sound configuration as it was
  // and answers why, in a few words fit for a menu headline.
  virtual std::optional<std::string> install() = 0;
};

}  // namespace kw::platform
