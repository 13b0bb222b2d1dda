// A Host on a machine nobody sits at: started from a terminal or a service, it is
// a Host whatever was chosen before, and makes its virtual microphone itself.
#include "app/kestrowin_delegate.h"
#include "host/playback.h"

namespace kw {

void KestrowinDelegate::launchHeadlessHost() {
  platform::current().settings->set_integer(kSettingRole, kRoleHost);
  applicationDidFinishLaunching();
  makeVirtualMicWhereNobodyCanClick();
}

void KestrowinDelegate::makeVirtualMicWhereNobodyCanClick() {
  auto& p = platform::current();
  if (role != kRoleHost || p.ui->offers_menu()) return;
  if (!p.audio->device_ids()) {
    virtualMicMadeForThisServer = false;  // the next server to answer is asked again
    return;
  }
  if (virtualMicMadeForThisServer) return;  // a failure is told once, not every second
  virtualMicMadeForThisServer = true;
  platform::AudioDeviceID device = 0;
  if (!find_device_by_name(kVirtualMicName, &device, nullptr, true))
    installVirtualMicDriver(*installDriverItem);
}

}  // namespace kw
