// The desktop application on Qt. No Qt or PulseAudio type appears here, so the
// executable's entry stays plain C++.
#pragma once

#include <functional>

namespace kw::linux_platform {

struct ApplicationHooks {
  std::function<void()> did_finish_launching;  // once the event loop runs
  std::function<void()> will_terminate;        // once, before the loop ends
  // No desktop: Qt's offscreen platform, and the status on standard output in
  // place of a tray icon.
  bool headless = false;
};

// Runs the desktop application: no window and no taskbar entry, every platform
// service installed, the event loop on this thread. Returns the exit status.
int run_application(int argc, char** argv, const ApplicationHooks& hooks);

}  // namespace kw::linux_platform
