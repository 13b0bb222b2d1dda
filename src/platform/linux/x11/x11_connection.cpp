/*
 * Hands out a cached X connection, checking it on each get() and replacing it when it has failed.
 * A new one counts only once its root window is found and the setup callback agrees; otherwise
 * close() resets everything and the caller gets null.
 */
#include "platform/linux/x11/x11_connection.h"

#include <utility>

namespace kw::linux_platform {

namespace {

xcb_window_t root_of_screen(xcb_connection_t* c, int screen) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i == screen) return it.data->root;
  // A screen number past the last one ends here: 1 on a server with a single screen.
  return XCB_NONE;
}

}  // namespace

bool x11_display_opens() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even on failure, and that too must be disconnected.
  bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

X11Connection::X11Connection(std::string display, Setup setup)
    : display_(std::move(display)), setup_(std::move(setup)) {}

X11Connection::~X11Connection() { close(); }

void X11Connection::close() {
  if (connection_) xcb_disconnect(connection_);
  connection_ = nullptr;
  root_ = XCB_NONE;
}

xcb_connection_t* X11Connection::get() {
  events_arrived_ = false;
  if (connection_) {
    // Events are read every time, or they would pile up in xcb; a dead server's
    // end of file is read on the way.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      events_arrived_ = true;
      std::free(event);
    }
    if (!xcb_connection_has_error(connection_)) return connection_;
    close();
  }

  auto now = std::chrono::steady_clock::now();
  // Measured from the last attempt, successful or not: a connection lost after 5 s is reopened in
  // this same call, while a second try 400 ms after a failure returns null.
  if (attempted_ && now - last_attempt_ < kRetryInterval) return nullptr;
  attempted_ = true;
  last_attempt_ = now;

  int screen = 0;
  connection_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen);
  if (xcb_connection_has_error(connection_) ||
      (root_ = root_of_screen(connection_, screen)) == XCB_NONE ||
      (setup_ && !setup_(connection_, root_)) || xcb_connection_has_error(connection_)) {
    close();
    return nullptr;
  }
  return connection_;
}

}  // namespace kw::linux_platform
