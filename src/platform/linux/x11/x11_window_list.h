// The on-screen windows from the window manager's EWMH stacking list, front-most
// first: viewable client windows that are not the desktop or a dock (panel, tray).
//   owner  the name of the _NET_WM_PID process (proc_process_name.h: executable
//          name, else argv[0]'s last component), else WM_CLASS's class
//   alpha  _NET_WM_WINDOW_OPACITY / 0xFFFFFFFF; absent: opaque
//   layer  8 for a modal, kept-above, dialog or notification window, else 0
//   size   the client window's own geometry
// No list (std::nullopt) when the server or a live EWMH window manager cannot be
// read: the list on the root window outlives a window manager that died.
//
// A scan is at most four round trips whatever the number of windows: the root's
// properties, every window's _NET_WM_PID, WM_CLASS of those without one, then the
// rest for the windows whose owner is wanted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_connection.h"
#include "platform/window_list.h"

namespace kw::linux_platform {

class X11WindowList : public platform::WindowList {
 public:
  // display: as $DISPLAY would name it; empty for $DISPLAY itself.
  explicit X11WindowList(std::string display = {});

  std::optional<std::vector<platform::WindowInfo>> on_screen_windows(
      const platform::OwnerFilter& wanted) override;

 private:
  struct Atoms {
    xcb_atom_t client_list_stacking, supporting_wm_check, wm_pid, window_opacity, window_type,
        type_desktop, type_dock, type_dialog, type_notification, state, state_modal, state_above,
        state_hidden;
  };

  bool set_up(xcb_connection_t* c);

  X11Connection connection_;
  Atoms atoms_{};
};

// The X server's window list when $DISPLAY opens now, else the stand-in that says
// "no list" (a Wayland-only session, no desktop at all).
std::unique_ptr<platform::WindowList> make_window_list();

}  // namespace kw::linux_platform
