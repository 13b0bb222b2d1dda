// Wall-clock time in whole seconds since the epoch; safe from any thread.
#pragma once

#include <cstdint>

namespace kw::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_seconds() = 0;
};

}  // namespace kw::platform
