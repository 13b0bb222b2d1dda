/*
 * Gives wall-clock time in whole seconds, which jumps when the system clock is set.
 */
#pragma once

#include <ctime>

#include "platform/clock.h"

namespace kw::linux_platform {

class PosixClock : public platform::Clock {
 public:
  int64_t now_seconds() override { return int64_t(std::time(nullptr)); }
};

}  // namespace kw::linux_platform
