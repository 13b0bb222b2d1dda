/*
 * Reaches a private X desktop from a test in two ways: shell commands and throwaway connections
 * for single questions, and a TestWindows connection that lives as long as its windows. The free
 * functions keep no state: a test reads the display name from the desktop's directory and passes
 * it on. TestWindows records its windows, and both managed() and the destructor compare that
 * record with the window manager's own list. Creating a window returns before the manager has
 * reacted, so a test polls managed() before relying on it.
 */
#include "x11_testenv.h"
#include "recorded_pids.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kw::testenv {

std::string x11_dir() {
  if (const char* dir = std::getenv("KW_X11_DIR")) return dir;
  return KW_X11_TESTENV_DIR;
}

std::string x11_display(const std::string& dir) {
  // A missing file needs no check of its own: getline on a failed stream leaves the string empty.
  std::ifstream in(dir + "/display");
  std::string display;
  std::getline(in, display);
  return display;
}

int x11_pid(const std::string& dir, const std::string& program) {
  return test::recorded_pid(dir + "/pids", program);
}

bool xdotool(const std::string& display, const std::string& args) {
  std::string command = "DISPLAY='" + display + "' xdotool " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int server_modifiers(const std::string& display) {
  // xcb_connect returns an object even when the connection fails, so the error is asked for
  // separately and xcb_disconnect is due either way.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  int mods = -1;
  if (!xcb_connection_has_error(c)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
      // The low eight bits are Shift, Lock, Control and Mod1 to Mod5; the bits above them are
      // mouse buttons. Mod1 held alone gives 8.
      mods = reply->mask & 0xff;
      std::free(reply);
    }
  }
  xcb_disconnect(c);
  return mods;
}

std::string own_executable_name() {
  std::array<char, PATH_MAX> path{};
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  // readlink adds no terminating zero, so the length comes from its result; a failure (-1) gives
  // an empty name.
  std::string exe(path.data(), n > 0 ? size_t(n) : 0);
  return exe.substr(exe.rfind('/') + 1);
}

TestWindows::TestWindows(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

// The windows are destroyed and dropped by the window manager before the
// connection closes: the next client gets the same window ids, and a manager still
// tidying up after the old windows would resize the new ones.
TestWindows::~TestWindows() {
  if (ok()) {
    for (auto [w, shown] : windows_) xcb_destroy_window(c_, w);
    xcb_flush(c_);
    // windows_ must stay filled until here: listed() reports only ids found in it, so clearing it
    // earlier would end the wait at once.
    eventually([&] { return listed().empty(); }, std::chrono::seconds(2));
  }
  xcb_disconnect(c_);
}

// Keeps the order of the manager's property. The length asked for counts 32-bit units, so up to
// 4096 ids are read, while the length of the reply is in bytes, hence the division by 4.
std::vector<xcb_window_t> TestWindows::listed() {
  std::vector<xcb_window_t> ours;
  auto* list = xcb_get_property_reply(
      c_,
      xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
      nullptr);
  if (!list) return ours;
  auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
  for (int i = 0; i < xcb_get_property_value_length(list) / 4; ++i)
    for (auto [w, shown] : windows_)
      if (ids[i] == w) ours.push_back(w);
  std::free(list);
  return ours;
}

// Asks the server on each call, and the 0 lets it create a name it does not know yet. XCB_NONE
// stands for a failed request.
xcb_atom_t TestWindows::atom(const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

xcb_window_t TestWindows::create(const NewWindow& window) {
  xcb_window_t w = xcb_generate_id(c_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, window.width, window.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);

  auto set32 = [&](xcb_atom_t property, xcb_atom_t type, const std::vector<uint32_t>& items) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 32, uint32_t(items.size()),
                        items.data());
  };
  auto atoms = [&](const std::string& prefix, const std::vector<std::string>& names) {
    std::vector<uint32_t> items;
    for (const auto& name : names) items.push_back(atom(prefix + name));
    return items;
  };
  // The suffixes get their prefix here: "DIALOG" is sent as the atom _NET_WM_WINDOW_TYPE_DIALOG.
  if (!window.types.empty())
    set32(atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, atoms("_NET_WM_WINDOW_TYPE_", window.types));
  if (!window.states.empty())
    set32(atom("_NET_WM_STATE"), XCB_ATOM_ATOM, atoms("_NET_WM_STATE_", window.states));
  // This tests whether a value is present, not whether it is nonzero, so opacity 0 is still
  // written.
  if (window.opacity) set32(atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, {*window.opacity});
  if (window.pid) set32(atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {*window.pid});
  // WM_CLASS is two strings, instance then class, each with its own terminating zero. The zeros
  // are added as characters so that they count in size(): "KwTest" gives 6 + 1 + 6 + 1 = 14 bytes.
  std::string wm_class = "kwtest";
  wm_class += '\0';
  wm_class += window.wm_class;
  wm_class += '\0';
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  if (window.iconic) {
    // WM_HINTS: the initial-state flag, IconicState.
    set32(XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, {2, 0, 3, 0, 0, 0, 0, 0, 0});
  }
  // Mapping comes last because the manager reads type, state and hints when it takes the window
  // on; properties set later could miss that moment. The flush sends what xcb has buffered.
  xcb_map_window(c_, w);
  xcb_flush(c_);
  windows_.emplace_back(w, !window.iconic);
  return w;
}

bool TestWindows::managed() {
  auto ours = listed();
  for (auto [w, shown] : windows_) {
    if (std::find(ours.begin(), ours.end(), w) == ours.end()) return false;
    // A window that starts minimised is listed but never becomes viewable, so waiting for that
    // would not end.
    if (!shown) continue;
    auto* attributes =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) return false;
  }
  return true;
}

// The window manager intercepts this request and does the restacking itself, so the new order
// shows up some time after the return.
void TestWindows::raise(xcb_window_t window) {
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(c_);
}

}  // namespace kw::testenv
