/*
 * Installs a platform with only windows, virtual displays, dispatch and a clock set. The installed
 * struct points into services_, which this object owns.
 */
#include "platform/linux/background_dispatch.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/system_clock.h"
#include "platform/linux/virtual_displays_none.h"
#include "platform/linux/window_list_x11.h"
#include "platform/platform.h"

namespace kw::linux_platform {

struct SelfCheckPlatform::Services {
  X11WindowList windows;
  NoVirtualDisplays virtual_displays;
  BackgroundDispatch dispatch;
  SystemClock clock;
};

SelfCheckPlatform::SelfCheckPlatform() : services_(std::make_unique<Services>()) {
  platform::Platform p;
  p.windows = &services_->windows;
  p.virtual_displays = &services_->virtual_displays;
  p.dispatch = &services_->dispatch;
  p.clock = &services_->clock;
  platform::install(p);
}

// The body runs before services_ is destroyed, so the pointers are withdrawn while their targets
// still exist.
SelfCheckPlatform::~SelfCheckPlatform() { platform::install({}); }

}  // namespace kw::linux_platform
