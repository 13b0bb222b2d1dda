// HiDPI virtual display presets for a Host without a monitor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ui_text.h"
#include "platform/virtual_displays.h"

namespace kw {

struct VDisplayPreset {
  Text label;
  uint32_t width;
  uint32_t height;
};

constexpr VDisplayPreset kVDisplayPresets[] = {
    {Text::kPresetOff, 0, 0},
    {Text::kPreset1470, 1470, 956},
    {Text::kPreset1728, 1728, 1117},
    {Text::kPreset1920, 1920, 1080},
    {Text::kPreset2560, 2560, 1440},
};

// The screen size that shows every preset's HiDPI mode (2w x 2h): each dimension
// the largest among the presets. A platform offers virtual displays only where
// a display this large fits.
struct VDisplaySize {
  uint32_t width;
  uint32_t height;
};
constexpr VDisplaySize kVDisplayLargestHiDpiSize = [] {
  VDisplaySize size{0, 0};
  for (const auto& preset : kVDisplayPresets) {
    size.width = std::max(size.width, 2 * preset.width);
    size.height = std::max(size.height, 2 * preset.height);
  }
  return size;
}();

// What building a display yields: in a dry run only the settings that would be
// applied, otherwise also the live display, which stays while it is held.
struct VirtualDisplayBuild {
  platform::VirtualDisplaySettings settings;
  std::unique_ptr<platform::VirtualDisplay> display;
};

std::optional<VirtualDisplayBuild> kw_create_virtual_display(uint32_t width, uint32_t height,
                                                             bool dry_run, uint32_t* display_id);

bool virtual_display_classes_available();

}  // namespace kw
