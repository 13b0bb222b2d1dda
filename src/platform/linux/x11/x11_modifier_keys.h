// The Alt key from the X server's XKB state: held while a key bound to the
// modifier that Alt_L or Alt_R sits on is down. No server, no XKB: nothing held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/x11/x11_connection.h"
#include "platform/modifier_keys.h"

namespace kw::linux_platform {

class X11ModifierKeys : public platform::ModifierKeys {
 public:
  // display: as $DISPLAY would name it; empty for $DISPLAY itself.
  explicit X11ModifierKeys(std::string display = {});

  uint64_t current_flags() override;

 private:
  bool set_up(xcb_connection_t* c);

  X11Connection connection_;
  uint8_t alt_mask_ = XCB_MOD_MASK_1;
  bool mapping_stale_ = true;
};

// The X server's keyboard when $DISPLAY opens now, else the stand-in that never
// reports a key held (on a Wayland-only session Alt reads as not held).
std::unique_ptr<platform::ModifierKeys> make_modifier_keys();

}  // namespace kw::linux_platform
