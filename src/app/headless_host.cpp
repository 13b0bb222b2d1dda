// A Host on a machine nobody sits at: started from a terminal or a service, it is
// a Host whatever was chosen before, and makes its virtual microphone itself.
#include "app/kestrowin_delegate.h"
#include "host/playback.h"

namespace kw {

void KestrowinDelegate::launchHeadlessHost() {
  platform::current().settings->set_integer(kSettingRole, kRoleHost);
  applicationDidFinishLaunching();
  platform::AudioDeviceID device = 0;
  if (!find_device_by_name(kVirtualMicName, &device, nullptr, true))
    installVirtualMicDriver(*installDriverItem);
}

}  // namespace kw
