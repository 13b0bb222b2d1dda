// No window list can be read: "no list", never "an empty screen", so the watchdog
// and its self-check know that nothing was looked at.
#pragma once

#include "platform/window_list.h"

namespace kw::linux_platform {

class NoWindowList : public platform::WindowList {
 public:
  std::optional<std::vector<platform::WindowInfo>> on_screen_windows(
      const platform::OwnerFilter&) override {
    return std::nullopt;
  }
};

}  // namespace kw::linux_platform
