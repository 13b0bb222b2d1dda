/*
 * Finds a program's tray icon and popup menu by walking the X server's window tree over XCB and
 * matching windows to processes through _NET_WM_PID. Each lookup opens a short-lived Connection of
 * its own, so nothing is carried from one poll to the next. The resting variant repeats the icon
 * lookup until the rectangle stops changing. The rectangles can then be merged and handed to an
 * external command that takes the picture.
 */
#include "xembed_tray.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kw::testenv {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB replies are malloc'ed and belong to the caller; a null reply stays null, so test the result
// before reading it.
template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

class Connection {
 public:
  // xcb_connect returns an object even on failure, so errors show only through ok(); root_ and
  // pid_atom_ then stay XCB_NONE.
  explicit Connection(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (ok()) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // The 1 asks for an existing atom only, and 11 is the name's length. If no client has made the
    // atom yet, pid() answers 0 for every window.
    auto atom = own(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, 11, "_NET_WM_PID"), nullptr));
    if (atom) pid_atom_ = atom->atom;
  }
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_window_t root() const { return root_; }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    std::vector<xcb_window_t> out;
    if (auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr))) {
      auto* first = xcb_query_tree_children(tree.get());
      out.assign(first, first + xcb_query_tree_children_length(tree.get()));
    }
    return out;
  }

  pid_t pid(xcb_window_t window) {
    if (pid_atom_ == XCB_NONE) return 0;
    auto reply = own(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // The length is in bytes: one 32-bit CARDINAL gives 4, a missing property 0.
    if (!reply || xcb_get_property_value_length(reply.get()) != 4) return 0;
    return pid_t(*static_cast<uint32_t*>(xcb_get_property_value(reply.get())));
  }

  // Root coordinates and size; none for a window that is gone.
  std::optional<ScreenRect> rect(xcb_window_t window) {
    auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!geometry) return std::nullopt;
    // Geometry positions are relative to the parent window, so the window's own corner is
    // translated to the root.
    auto at = own(xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
    if (!at) return std::nullopt;
    return ScreenRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
  }

  bool shown_popup(xcb_window_t window) {
    auto attributes = own(xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, window), nullptr));
    return attributes && attributes->override_redirect &&
           attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t pid_atom_ = XCB_NONE;
};

}  // namespace

std::optional<ScreenRect> embedded_icon(const std::string& display, pid_t tray, pid_t app) {
  Connection x(display);
  if (!x.ok()) return std::nullopt;
  // Depth first from the root, remembering whether a window of the tray host is
  // an ancestor.
  std::function<std::optional<xcb_window_t>(xcb_window_t, bool)> search =
      [&](xcb_window_t window, bool in_tray) -> std::optional<xcb_window_t> {
    for (xcb_window_t child : x.children(window)) {
      pid_t owner = x.pid(child);
      if (in_tray && owner == app) return child;
      // A window owned by the tray turns in_tray on for its children only, and it stays on at any
      // depth below.
      if (auto found = search(child, in_tray || owner == tray)) return found;
    }
    return std::nullopt;
  };
  auto icon = search(x.root(), false);
  return icon ? x.rect(*icon) : std::nullopt;
}

std::optional<ScreenRect> embedded_icon_at_rest(const std::string& display, pid_t tray, pid_t app,
                                                std::chrono::milliseconds timeout) {
  constexpr auto kAtRest = std::chrono::milliseconds(300);
  auto end = std::chrono::steady_clock::now() + timeout;
  std::optional<ScreenRect> last;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    auto now = embedded_icon(display, tray, app);
    // Any change, including the icon vanishing, restarts the clock. An icon last seen moving at
    // 100 ms is returned from about 400 ms on; with no icon the loop runs until the timeout.
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (now && std::chrono::steady_clock::now() - since >= kAtRest) {
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

std::optional<ScreenRect> popup_window(const std::string& display, pid_t app) {
  Connection x(display);
  if (!x.ok()) return std::nullopt;
  for (xcb_window_t window : x.children(x.root())) {
    if (x.pid(window) != app || !x.shown_popup(window)) continue;
    auto rect = x.rect(window);
    if (rect && rect->width > 1 && rect->height > 1) return rect;
  }
  return std::nullopt;
}

ScreenRect around(const ScreenRect& a, const ScreenRect& b, int margin) {
  int left = std::max(0, std::min(a.x, b.x) - margin);
  int top = std::max(0, std::min(a.y, b.y) - margin);
  int right = std::max(a.x + a.width, b.x + b.width) + margin;
  int bottom = std::max(a.y + a.height, b.y + b.height) + margin;
  // With margin 8, an icon at (1000,0) sized 24x24 and a menu at (900,24) sized 200x300 give left
  // 892, top 0 instead of -8, right 1108 and bottom 332, so {892, 0, 216, 332}.
  return {left, top, right - left, bottom - top};
}

bool screenshot(const std::string& display, const ScreenRect& area, const std::string& path) {
  std::string geometry = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                         std::to_string(area.x) + "+" + std::to_string(area.y);
  // +repage drops the crop offset, so the PNG's canvas is just the cropped area.
  std::string command = "DISPLAY='" + display + "' import -window root -crop " + geometry +
                        " +repage '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace kw::testenv
