// The process entry: one self-check when the command line asks for it, otherwise
// the tray application with its one delegate.
#include "app/kestrowin_delegate.h"
#include "app/self_checks.h"
#include "platform/linux/posix/posix_self_check_platform.h"
#include "platform/linux/qt/qt_application.h"

int main(int argc, char** argv) {
  kw::LaunchMode mode = kw::scan_launch_options(argc, argv);
  if (mode != kw::LaunchMode::Application) {
    kw::linux_platform::SelfCheckPlatform platform;
    return kw::run_self_check(mode);
  }
  kw::KestrowinDelegate delegate;
  return kw::linux_platform::run_application(
      argc, argv,
      {[&] { delegate.applicationDidFinishLaunching(); },
       [&] { delegate.applicationWillTerminate(); }});
}
