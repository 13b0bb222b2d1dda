// The combined session's current modifier-key flags.
#pragma once

#include <cstdint>

namespace kw::platform {

constexpr uint64_t kModifierFlagAlternate = 0x80000;  // Alt / Option

class ModifierKeys {
 public:
  virtual ~ModifierKeys() = default;
  virtual uint64_t current_flags() = 0;
};

}  // namespace kw::platform
