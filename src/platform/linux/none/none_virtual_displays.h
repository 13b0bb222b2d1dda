// No output that takes virtual modes: the feature presents itself as unavailable.
#pragma once

#include "platform/virtual_displays.h"

namespace kw::linux_platform {

class NoVirtualDisplays : public platform::VirtualDisplays {
 public:
  bool classes_available() override { return false; }
  bool can_make_mode(const platform::VirtualDisplayMode&) override { return false; }
  std::unique_ptr<platform::VirtualDisplay> create(
      const platform::VirtualDisplayDescriptor&) override {
    return nullptr;
  }
};

}  // namespace kw::linux_platform
