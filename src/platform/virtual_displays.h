// Virtual displays with HiDPI modes, where the platform offers them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kw::platform {

struct VirtualDisplayDescriptor {
  std::string name;
  uint32_t max_pixels_wide = 0;
  uint32_t max_pixels_high = 0;
  double width_mm = 0;
  double height_mm = 0;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  uint32_t serial_num = 0;
};

// Sizes are in pixels of the mode itself: a HiDPI display of 1280 x 800 points is offered as 2560
// x 1600 plus 1280 x 800.
struct VirtualDisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  double refresh_hz = 0;
};

struct VirtualDisplaySettings {
  bool hidpi = false;
  std::vector<VirtualDisplayMode> modes;
};

class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;  // removes the display from the system
  virtual uint32_t display_id() const = 0;
  virtual bool apply_settings(const VirtualDisplaySettings& settings) = 0;
};

// kw_create_virtual_display asks classes_available() first, then can_make_mode() for each mode,
// and only then calls create(), where null means failure. The caller owns the result, so the
// display lasts as long as that pointer is kept.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  virtual bool classes_available() = 0;
  virtual bool can_make_mode(const VirtualDisplayMode& mode) = 0;
  virtual std::unique_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& descriptor) = 0;
};

}  // namespace kw::platform
