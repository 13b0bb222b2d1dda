/*
 * Builds one HiDPI display for a size given in points: check support, check both modes, create,
 * apply the settings. A step that fails gives nullopt, and a dry run stops before creating
 * anything, returning the settings with a null display.
 */
#include "base/ui_text.h"
#include "services/virtual_display.h"

#include "platform/platform.h"

namespace kw {

namespace {
constexpr double kRefreshHz = 60.0;
}

bool virtual_display_classes_available() {
  auto* displays = platform::current().virtual_displays;
  return displays && displays->classes_available();
}

std::optional<VirtualDisplayBuild> kw_create_virtual_display(uint32_t width, uint32_t height,
                                                             bool dry_run, uint32_t* display_id) {
  if (!virtual_display_classes_available() || width == 0 || height == 0) return std::nullopt;
  auto& displays = *platform::current().virtual_displays;

  // The pixel limits are twice the point size, so 1280 x 800 gives 2560 x 1600, while the size in
  // millimetres stays the same for every request.
  platform::VirtualDisplayDescriptor descriptor{
      std::string(text(Text::kVirtualDisplayName)), 2 * width, 2 * height, 344.0, 215.0,
      0x5156,                     0x4B57,    0x20260200};
  platform::VirtualDisplayMode hidpi{2 * width, 2 * height, kRefreshHz};
  platform::VirtualDisplayMode points{width, height, kRefreshHz};
  if (!displays.can_make_mode(hidpi) || !displays.can_make_mode(points)) return std::nullopt;

  VirtualDisplayBuild build{{true, {hidpi, points}}, nullptr};
  if (dry_run) {
    if (display_id) *display_id = 0;
    return build;
  }
  build.display = displays.create(descriptor);
  if (!build.display) return std::nullopt;
  // Where settings that do not apply leave no display at all (RandR undoes its
  // steps), holding the object would report a display nobody can see.
  if (!build.display->apply_settings(build.settings)) return std::nullopt;
  // Written only on success, so after a failure the caller's variable keeps its old value.
  if (display_id) *display_id = build.display->display_id();
  return build;
}

}  // namespace kw
