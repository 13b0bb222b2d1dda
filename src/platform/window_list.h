// The on-screen windows, front-most first, desktop elements excluded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::platform {

struct WindowInfo {
  std::optional<std::string> owner_name;
  std::optional<double> alpha;
  std::optional<int64_t> layer;
  std::optional<double> width;
  std::optional<double> height;
};

// Which owners a caller cares about; the others' windows are left out of the list
// (a window without an owner too), which spares reading the rest of them.
using OwnerFilter = std::function<bool(std::string_view owner)>;

class WindowList {
 public:
  virtual ~WindowList() = default;
  // None: no list. An empty filter wants every window, with or without an owner.
  virtual std::optional<std::vector<WindowInfo>> on_screen_windows(const OwnerFilter& wanted) = 0;
};

}  // namespace kw::platform
