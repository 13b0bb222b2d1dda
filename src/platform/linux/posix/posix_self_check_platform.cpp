#include "platform/linux/posix/posix_background_dispatch.h"
#include "platform/linux/posix/posix_self_check_platform.h"
#include "platform/linux/posix/posix_clock.h"
#include "platform/linux/none/none_virtual_displays.h"
#include "platform/linux/none/none_window_list.h"
#include "platform/platform.h"

namespace kw::linux_platform {

struct SelfCheckPlatform::Services {
  NoWindowList windows;
  NoVirtualDisplays virtual_displays;
  PosixBackgroundDispatch dispatch;
  PosixClock clock;
};

SelfCheckPlatform::SelfCheckPlatform() : services_(std::make_unique<Services>()) {
  platform::Platform p;
  p.windows = &services_->windows;
  p.virtual_displays = &services_->virtual_displays;
  p.dispatch = &services_->dispatch;
  p.clock = &services_->clock;
  platform::install(p);
}

SelfCheckPlatform::~SelfCheckPlatform() { platform::install({}); }

}  // namespace kw::linux_platform
