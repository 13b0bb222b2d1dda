// The process entry: one self-check when the command line asks for it, the
// command-line bridge client, otherwise the tray application with its one
// delegate (or, with --headless, a Host that reports on the terminal).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/kestrowin_delegate.h"
#include "app/self_checks.h"
#include "bridge/bridge_command.h"
#include "platform/linux/avahi/avahi_host_lookup.h"
#include "platform/linux/posix/posix_addresses.h"
#include "platform/linux/posix/posix_instance_lock.h"
#include "platform/linux/posix/posix_self_check_platform.h"
#include "platform/linux/qt/qt_application.h"
#include "platform/linux/x11/x11_connection.h"

namespace {

using kw::kHeadlessOption;

bool has_option(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Whether Qt will find a desktop to show the tray on. A platform chosen by hand
// other than X11 is trusted; a Wayland session is left to Qt, which falls back to
// X11 by itself.
bool desktop_reachable() {
  if (set("QT_QPA_PLATFORM")) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (std::strncmp(platform, "xcb", 3) != 0) return true;
  } else if (set("WAYLAND_DISPLAY")) {
    return true;
  }
  return kw::linux_platform::x11_display_opens();
}

void print_headless_help() {
  std::string addresses;
  for (const auto& address : kw::linux_platform::own_ipv4_addresses())
    addresses += (addresses.empty() ? "" : ", ") + address;
  std::printf("kestrowin: Senders find this Host by DNS-SD, or type one of: %s\n",
              addresses.empty() ? "(no network address yet)" : addresses.c_str());
  std::printf("kestrowin: Ctrl-C stops it\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The command-line client takes the rest of the line as its own, text included.
  if (argc >= 2 && std::strcmp(argv[1], kw::kBridgeCommandOption) == 0)
    return kw::run_bridge_command(argc - 2, argv + 2, stdin, stdout, stderr,
                                  kw::LocalNameLookup([](const std::string& name) {
                                    return kw::linux_platform::avahi_lookup_ipv4(name);
                                  }));
  if (auto status = kw::answer_command_line(argc, argv, stdout, stderr)) return *status;
  kw::LaunchMode mode = kw::scan_launch_options(argc, argv);
  if (mode != kw::LaunchMode::Application) {
    kw::linux_platform::SelfCheckPlatform platform;
    return kw::run_self_check(mode);
  }
  const bool headless = has_option(argc, argv, kHeadlessOption);
  if (!headless && !desktop_reachable()) {
    std::fprintf(stderr,
                 "kestrowin: no desktop to show the tray icon on (no X display opens and no "
                 "Wayland session is set); start it inside your desktop session, or with %s "
                 "for a Host without one\n",
                 kHeadlessOption);
    return 1;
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
  kw::linux_platform::ApplicationHooks hooks;
  hooks.headless = headless;
  hooks.did_finish_launching = [&] {
    if (!headless) return delegate.applicationDidFinishLaunching();
    print_headless_help();
    delegate.launchHeadlessHost();
  };
  hooks.will_terminate = [&] { delegate.applicationWillTerminate(); };
  return kw::linux_platform::run_application(argc, argv, hooks);
}
