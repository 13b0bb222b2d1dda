// Power assertions that keep the machine awake while held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw::platform {

class Power {
 public:
  virtual ~Power() = default;
  virtual std::optional<uint32_t> create_assertion(const std::string& type,
                                                   const std::string& name) = 0;
  virtual void release_assertion(uint32_t id) = 0;
};

}  // namespace kw::platform
