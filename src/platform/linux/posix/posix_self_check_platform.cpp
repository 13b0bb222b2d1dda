/*
 * Builds a small set of services and installs raw pointers to them as the program's platform, with
 * the fields not set here left at their defaults. One object owns the services, so their life is
 * tied to the installation.
 */
#include "platform/linux/posix/posix_self_check_platform.h"

#include "platform/linux/posix/posix_background_dispatch.h"
#include "platform/linux/posix/posix_clock.h"
#include "platform/linux/x11/x11_virtual_displays.h"
#include "platform/linux/x11/x11_window_list.h"
#include "platform/platform.h"
#include "services/virtual_display.h"

namespace kw::linux_platform {

struct SelfCheckPlatform::Services {
  std::unique_ptr<platform::WindowList> windows = make_window_list();
  X11VirtualDisplays virtual_displays{kVDisplayLargestHiDpiSize.width,
                                      kVDisplayLargestHiDpiSize.height};
  PosixBackgroundDispatch dispatch;
  PosixClock clock;
};

SelfCheckPlatform::SelfCheckPlatform() : services_(std::make_unique<Services>()) {
  platform::Platform p;
  p.windows = services_->windows.get();
  p.virtual_displays = &services_->virtual_displays;
  p.dispatch = &services_->dispatch;
  p.clock = &services_->clock;
  platform::install(p);
}

// This body runs before services_ is destroyed, so the pointers are withdrawn while what they
// point to still exists.
SelfCheckPlatform::~SelfCheckPlatform() { platform::install({}); }

}  // namespace kw::linux_platform
