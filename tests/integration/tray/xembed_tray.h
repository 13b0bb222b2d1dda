// Reads an XEmbed tray icon back from the X server: the icon window a program
// embedded into the tray host, the popup menu it opened, and a picture of both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kw::testenv {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  bool operator==(const ScreenRect&) const = default;
};

// The window of process `app` (by _NET_WM_PID) that sits inside a window of the
// tray host process `tray`: the embedded icon.
std::optional<ScreenRect> embedded_icon(const std::string& display, pid_t tray, pid_t app);

// The same once it has stayed in place for a while: a tray host lays its icons
// out again when one leaves, so a new icon may still move after it was embedded.
std::optional<ScreenRect> embedded_icon_at_rest(const std::string& display, pid_t tray, pid_t app,
                                                std::chrono::milliseconds timeout);

// A mapped override-redirect top-level window of process `app` bigger than a
// pixel: the popup menu it shows.
std::optional<ScreenRect> popup_window(const std::string& display, pid_t app);

// The smallest rectangle holding both, widened by a margin, within the screen.
ScreenRect around(const ScreenRect& a, const ScreenRect& b, int margin);

// Writes that part of the screen as PNG (ImageMagick's import); whether it worked.
bool screenshot(const std::string& display, const ScreenRect& area, const std::string& path);

}  // namespace kw::testenv
