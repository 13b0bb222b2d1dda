// The on-screen windows of the X session.
#pragma once

#include "platform/window_list.h"

namespace kw::linux_platform {

class X11WindowList : public platform::WindowList {
 public:
  // Until the X window scan lands this reports an empty screen: no windows, so no
  // prompt, which is the truth as far as this build can see.
  std::optional<std::vector<platform::WindowInfo>> on_screen_windows() override {
    return std::vector<platform::WindowInfo>{};
  }
};

}  // namespace kw::linux_platform
