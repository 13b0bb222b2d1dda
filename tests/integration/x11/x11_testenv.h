// The private X desktops of the X11 tests (scripts/testenv/x11: Xvfb + openbox),
// and the world on them: windows with chosen properties, keys pressed through
// xdotool, the server's own view of the modifiers.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace kw::testenv {

// The fixture's desktop lives here (KW_X11_DIR overrides).
std::string x11_dir();
// The DISPLAY (":N") of the desktop under dir; empty when none runs.
std::string x11_display(const std::string& dir);
// The PID the script recorded for one of its programs ("xvfb", "openbox"), 0 if none.
int x11_pid(const std::string& dir, const std::string& program);
// Runs xdotool on a display; whether it succeeded.
bool xdotool(const std::string& display, const std::string& args);
// The modifier bits the server itself reports held (core pointer state); -1 when
// it cannot be asked.
int server_modifiers(const std::string& display);
// The file name of this test program, which is longer than comm's 15 bytes.
std::string own_executable_name();

using test::eventually;

struct NewWindow {
  uint16_t width = 200;
  uint16_t height = 100;
  std::vector<std::string> types{};   // _NET_WM_WINDOW_TYPE_ suffixes: "DIALOG", "DOCK"
  std::vector<std::string> states{};  // _NET_WM_STATE_ suffixes: "MODAL", "ABOVE"
  std::optional<uint32_t> opacity{};  // _NET_WM_WINDOW_OPACITY
  std::optional<uint32_t> pid{};      // _NET_WM_PID
  std::string wm_class = "KwTest";    // class part of WM_CLASS
  bool iconic = false;                // asks to start minimised
};

// Top-level windows on a connection of their own: they go when it closes.
class TestWindows {
 public:
  explicit TestWindows(const std::string& display);
  ~TestWindows();
  TestWindows(const TestWindows&) = delete;
  TestWindows& operator=(const TestWindows&) = delete;

  bool ok() const { return c_ && !xcb_connection_has_error(c_); }
  // Creates and maps a window.
  xcb_window_t create(const NewWindow& window);
  // Whether the window manager lists every window made here and shows those that
  // were not asked to start minimised.
  bool managed();
  // Asks for a window to be raised, as an application would.
  void raise(xcb_window_t window);

 private:
  xcb_atom_t atom(const std::string& name);
  // The windows made here that the window manager lists.
  std::vector<xcb_window_t> listed();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  std::vector<std::pair<xcb_window_t, bool>> windows_;  // window, shown
};

}  // namespace kw::testenv
