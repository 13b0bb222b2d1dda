// One xcb connection to the X server, opened lazily and again after the server
// went away. A missing server costs one failed connect per kRetryInterval, not one
// per call, because the callers poll once a second on the main thread.
//
// Main thread only. A server that died is noticed at the next call: xcb reads the
// socket's end of file before it writes, so no SIGPIPE is raised. A server that is
// alive but stops answering blocks the caller, as it blocks Qt's own xcb calls on
// the same thread.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace kw::linux_platform {

// xcb hands out replies allocated with malloc.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// Collects the reply to a request sent earlier; null for an error (dropped here:
// the callers only need to know that there is no answer) or a broken connection.
template <class ReplyFunction, class Cookie>
auto x11_reply(ReplyFunction reply_function, xcb_connection_t* c, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = reply_function(c, cookie, &error);
  std::free(error);
  return XcbReply<std::remove_pointer_t<decltype(reply)>>(reply);
}

// Whether an X display can be opened now ($DISPLAY set and its server answering).
bool x11_display_opens();

class X11Connection {
 public:
  static constexpr std::chrono::milliseconds kRetryInterval{1000};

  // Runs on every new connection before get() hands it out (atoms, extensions);
  // false drops that connection like a failed connect.
  using Setup = std::function<bool(xcb_connection_t*, xcb_window_t root)>;

  // display: as $DISPLAY would name it; empty for $DISPLAY itself.
  X11Connection(std::string display, Setup setup);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // The working connection, or null when the server cannot be reached now.
  xcb_connection_t* get();
  // The root window of the display's screen; valid while get() returns a connection.
  xcb_window_t root() const { return root_; }
  // Whether the last get() read any event. The keyboard selects only mapping
  // changes, so for it this means "look at the mapping again".
  bool events_arrived() const { return events_arrived_; }

 private:
  void close();

  std::string display_;
  Setup setup_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  bool events_arrived_ = false;
  bool attempted_ = false;
  std::chrono::steady_clock::time_point last_attempt_;
};

}  // namespace kw::linux_platform
