#include <QApplication>
#include <QStandardPaths>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "platform/linux/avahi/avahi_dns_sd.h"
#include "platform/linux/desktop_app_id.h"
#include "platform/linux/logind/logind_power.h"
#include "platform/linux/posix/posix_clock.h"
#include "platform/linux/posix/posix_descriptor_limit.h"
#include "platform/linux/posix/posix_terminal_ui.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_mic_permission.h"
#include "platform/linux/pulse/pulse_virtual_mic_setup.h"
#include "platform/linux/qt/qt_application.h"
#include "platform/linux/qt/qt_dispatch.h"
#include "platform/linux/qt/qt_pasteboard.h"
#include "platform/linux/qt/qt_settings.h"
#include "platform/linux/qt/qt_termination_signals.h"
#include "platform/linux/qt/qt_tray_ui.h"
#include "platform/linux/qt/qt_workspace.h"
#include "platform/linux/x11/x11_modifier_keys.h"
#include "platform/linux/x11/x11_virtual_displays.h"
#include "platform/linux/x11/x11_window_list.h"
#include "platform/linux/xdg/xdg_autostart.h"
#include "platform/platform.h"
#include "services/virtual_display.h"

namespace kw::linux_platform {

namespace {

constexpr auto kOrganizationName = "Quorvane";
constexpr auto kOrganizationDomain = "quorvane.com";
constexpr auto kApplicationName = "Kestrowin";

// $XDG_CONFIG_HOME/Quorvane/Kestrowin.ini, or under ~/.config without it.
QString settings_file() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + '/' +
         kOrganizationName + '/' + kApplicationName + ".ini";
}

// Every desktop service, alive while the event loop runs. The dispatch comes last
// so that it goes first: its destructor waits for the background work, which may
// still use the other services.
struct DesktopServices {
  DesktopServices(std::function<void()> terminate, bool headless)
      : ui(headless ? std::unique_ptr<platform::UserInterface>(
                          std::make_unique<TerminalUserInterface>(std::move(terminate)))
                    : std::make_unique<TrayUserInterface>(std::move(terminate))) {}

  platform::Platform platform() {
    platform::Platform p;
    p.audio = audio.get();
    p.ui = ui.get();
    p.pasteboard = &pasteboard;
    p.workspace = &workspace;
    p.settings = &settings;
    p.dns_sd = dns_sd.get();
    p.login_item = &login_item;
    p.power = power.get();
    p.windows = windows.get();
    p.keys = keys.get();
    p.mic_permission = &mic_permission;
    p.virtual_displays = &virtual_displays;
    p.virtual_mic_setup = virtual_mic_setup.get();
    p.dispatch = &dispatch;
    p.clock = &clock;
    return p;
  }

  std::unique_ptr<platform::AudioSystem> audio = make_pulse_audio_system();
  std::unique_ptr<platform::UserInterface> ui;
  QtPasteboard pasteboard;
  QtWorkspace workspace;
  QtSettingsStore settings{settings_file()};
  std::unique_ptr<platform::DnsSd> dns_sd = make_avahi_dns_sd();
  XdgAutostart login_item;
  std::unique_ptr<platform::Power> power = make_logind_power();
  // Read from the X server; a Wayland-only session has none to read.
  std::unique_ptr<platform::WindowList> windows = make_window_list();
  std::unique_ptr<platform::ModifierKeys> keys = make_modifier_keys();
  PulseMicPermission mic_permission{dispatch};  // only binds the reference before dispatch exists
  X11VirtualDisplays virtual_displays{kVDisplayLargestHiDpiSize.width,
                                      kVDisplayLargestHiDpiSize.height};
  std::unique_ptr<platform::VirtualMicSetup> virtual_mic_setup = make_pulse_virtual_mic_setup();
  PosixClock clock;
  QtDispatch dispatch;
};

// Qt ends the process with exit(1) from inside the event loop when the connection
// to the display server breaks (the X server or the compositor went away). The
// termination still runs, from an exit handler that goes before the destructors
// of the process's globals, and the process ends as a quit does. Main thread only.
std::function<void()>* g_termination_at_exit = nullptr;

void terminate_at_exit() {
  if (!g_termination_at_exit) return;  // an exit after the loop: nothing left to do
  (*g_termination_at_exit)();
  std::_Exit(0);
}

}  // namespace

int run_application(int argc, char** argv, const ApplicationHooks& hooks) {
  raise_descriptor_limit();
  // Every way out (our quit, a signal, a quit Qt starts itself) runs the
  // termination once, before the loop is left.
  bool terminating = false;
  auto will_terminate = [&] {
    if (terminating) return false;
    terminating = true;
    if (hooks.will_terminate) hooks.will_terminate();
    return true;
  };
  auto terminate = [&] {
    if (will_terminate()) QCoreApplication::exit(0);
  };

  if (hooks.headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QCoreApplication::setOrganizationName(kOrganizationName);
  QCoreApplication::setOrganizationDomain(kOrganizationDomain);
  QCoreApplication::setApplicationName(kApplicationName);
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(kDesktopAppId);
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] { will_terminate(); });

  int status = 0;
  {
    DesktopServices services(terminate, hooks.headless);
    platform::install(services.platform());
    TerminationSignals signal_watch(terminate);
    QTimer::singleShot(0, &app, [&] {
      if (hooks.did_finish_launching) hooks.did_finish_launching();
    });
    std::function<void()> termination = [&] { will_terminate(); };
    static const bool exit_handler_registered = std::atexit(terminate_at_exit) == 0;
    g_termination_at_exit = exit_handler_registered ? &termination : nullptr;
    status = QApplication::exec();
    g_termination_at_exit = nullptr;
    services.dispatch.close();
  }  // waits for background work, which may still reach the platform
  platform::install({});
  return status;
}

}  // namespace kw::linux_platform
