// No keyboard state can be read (no X server): no key is ever reported held, so
// push-to-talk stays silent rather than guessing.
#pragma once

#include "platform/modifier_keys.h"

namespace kw::linux_platform {

class NoModifierKeys : public platform::ModifierKeys {
 public:
  uint64_t current_flags() override { return 0; }
};

}  // namespace kw::linux_platform
