// The Host's virtual display presets in the menu: at most one display, held while
// its preset is chosen.
#include <cstdio>
#include <string>

#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "services/host_status.h"
#include "services/virtual_display.h"

namespace kw {

namespace {
constexpr const char* kSelectAction = "selectVirtualDisplayPreset:";

// The label gives the preset's nominal size, not the doubled pixel size: 1470 by 956 becomes
// "1470x956 HiDPI". snprintf cuts off text that exceeds the buffer.
std::string preset_label(const VDisplayPreset& preset) {
  char label[kVDisplayLabelBytes];
  std::snprintf(label, sizeof label, "%ux%u HiDPI", preset.width, preset.height);
  return label;
}
}  // namespace

// Choosing the current preset again also tears its display down and builds a new one.
void KestrowinDelegate::selectVirtualDisplayPreset(MenuItem& sender) {
  // A negative tag wraps to a huge unsigned index, so the single bound check below rejects it too.
  uint64_t index = uint64_t(sender.tag());
  if (index >= std::size(kVDisplayPresets)) return;
  activeVirtualDisplay.reset();  // never two at once: the old one goes first
  vdisplayPreset = int64_t(index);
  std::string label(kVDisplayLabelOff);
  if (index != 0) {
    const VDisplayPreset& preset = kVDisplayPresets[index];
    auto build = kw_create_virtual_display(preset.width, preset.height, false, nullptr);
    if (build) {
      activeVirtualDisplay = std::move(build->display);
      label = preset_label(preset);
    } else {
      // The old display is already gone, so a failed build falls back to Off, matching the label's
      // initial value.
      vdisplayPreset = 0;
    }
  }
  publish_host_vdisplay_label(label);
  // Runs after vdisplayPreset is final, since the check marks come from it; sender's item is
  // removed here, so sender is not used afterwards.
  rebuildVirtualDisplaySubmenu();
  evaluateState();
}

void KestrowinDelegate::rebuildVirtualDisplaySubmenu() {
  vdisplaySubmenu->remove_all_items();
  if (!virtual_display_classes_available()) {
    vdisplaySubmenu->add_item(std::string(text(Text::kVirtualDisplayUnavailable)), "", nullptr, "")->set_enabled(false);
    return;
  }
  for (int64_t tag = 0; tag < int64_t(std::size(kVDisplayPresets)); ++tag) {
    auto item = vdisplaySubmenu->add_item(
        std::string(text(kVDisplayPresets[tag].label)), kSelectAction,
        [this](MenuItem& sender) { selectVirtualDisplayPreset(sender); }, "");
    // The tag is the preset's table index, which the selection handler reads back.
    item->set_tag(tag);
    item->set_checked(tag == vdisplayPreset);
    if (tag == 0) vdisplaySubmenu->add_item(MenuItem::separator());
  }
}

}  // namespace kw
