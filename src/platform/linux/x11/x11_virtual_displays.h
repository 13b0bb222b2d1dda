// Virtual displays through RandR (1.2 or later): an X output that takes modes
// the size of the presets, such as the Xorg dummy driver's or a modesetting
// virtual output, gets them as new modes, and its CRTC is switched to the first.
//
//   available   an output (the primary if it is connected, else the first
//               connected output with a CRTC; none of Xwayland's, whose modes
//               change nothing on the real screen) and a screen whose maximum
//               size (RRGetScreenSizeRange) holds the size given at construction,
//               the core's largest HiDPI mode. Xvfb's maximum is its fixed
//               screen, so it is unavailable for the presets.
//   can_make    the mode fits the screen's maximum size, its refresh is positive
//               and its CVT timings fit RandR's mode record.
//   create      where available and the descriptor's maximum size fits too,
//               picks the output and holds it; changes nothing yet. The display's
//               id is the output's XID.
//   apply       creates the modes (CVT reduced blanking at the asked refresh, one
//               RandR mode each, named "kestrowin-WxH@R"), adds them to the output,
//               sets the screen to the first mode's size and switches the output's
//               CRTC to it (in its place, unrotated, driving that output alone; a
//               free CRTC goes to the origin, and the screen also holds every other
//               CRTC). The screen's millimetres give 192 dpi with hidpi, else 96;
//               with hidpi, Xft.dpi in the root window's RESOURCE_MANAGER becomes
//               192 (every other line kept). Any step that fails undoes the others
//               and answers false. A mode of that name left by an earlier run that
//               ended without releasing is used as it is and left there.
//   release     (the display's destructor) puts back the CRTC, the screen size
//               (pixels and millimetres), the output's modes and RESOURCE_MANAGER
//               as they were (a property that was absent is deleted again; when
//               another client changed it meanwhile, its lines stay and only the
//               Xft.dpi line goes back).
//
// Probing (available, can_make, create) only reads: RandR stays as it was, to
// the configuration timestamps. No server, or one that went away: unavailable;
// the connection is opened again lazily (X11Connection). A display applied on a
// server that has gone since has nothing left to put back.
//
// Main thread only. A display may outlive the object that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/virtual_displays.h"

namespace kw::linux_platform {

class RandrServer;

class X11VirtualDisplays : public platform::VirtualDisplays {
 public:
  // required_width x required_height: the screen size the presets need, given by
  // the core (kVDisplayLargestHiDpiSize). display: as $DISPLAY would name it;
  // empty for $DISPLAY itself.
  X11VirtualDisplays(uint32_t required_width, uint32_t required_height, std::string display = {});
  ~X11VirtualDisplays() override;
  X11VirtualDisplays(const X11VirtualDisplays&) = delete;
  X11VirtualDisplays& operator=(const X11VirtualDisplays&) = delete;

  bool classes_available() override;
  bool can_make_mode(const platform::VirtualDisplayMode& mode) override;
  std::unique_ptr<platform::VirtualDisplay> create(
      const platform::VirtualDisplayDescriptor& descriptor) override;

 private:
  std::shared_ptr<RandrServer> server_;
  uint32_t required_width_;
  uint32_t required_height_;
};

}  // namespace kw::linux_platform
