// The process entry: one self-check when the command line asks for it, otherwise
// the tray application with its one delegate.
#include "app/kestrowin_delegate.h"
#include "app/self_checks.h"
#include <cstdio>

#include "platform/linux/posix/posix_instance_lock.h"
#include "platform/linux/posix/posix_self_check_platform.h"
#include "platform/linux/qt/qt_application.h"

int main(int argc, char** argv) {
  kw::LaunchMode mode = kw::scan_launch_options(argc, argv);
  if (mode != kw::LaunchMode::Application) {
    kw::linux_platform::SelfCheckPlatform platform;
    return kw::run_self_check(mode);
  }
  // A second instance would find the ports taken and play into the same device:
  // it leaves before it touches anything.
  using kw::linux_platform::InstanceLock;
  InstanceLock::Taken taken;
  std::string lock_path = kw::linux_platform::instance_lock_path();
  auto lock = lock_path.empty() ? std::nullopt : InstanceLock::acquire(lock_path, &taken);
  if (!lock && taken.by_another) {
    if (taken.holder > 0)
      std::fprintf(stderr, "kestrowin: already running for this user (PID %d); quit it first\n",
                   int(taken.holder));
    else
      std::fprintf(stderr, "kestrowin: already running for this user; quit it first\n");
    return 1;
  }
  if (!lock)
    std::fprintf(stderr, "kestrowin: cannot make the one-instance lock%s%s; starting anyway\n",
                 lock_path.empty() ? "" : " ", lock_path.c_str());
  kw::KestrowinDelegate delegate;
  return kw::linux_platform::run_application(
      argc, argv,
      {[&] { delegate.applicationDidFinishLaunching(); },
       [&] { delegate.applicationWillTerminate(); }});
}
