// The on-screen windows, front-most first, desktop elements excluded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw::platform {

struct WindowInfo {
  std::optional<std::string> owner_name;
  std::optional<double> alpha;
  std::optional<int64_t> layer;
  std::optional<double> width;
  std::optional<double> height;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::optional<std::vector<WindowInfo>> on_screen_windows() = 0;  // none: no list
};

}  // namespace kw::platform
