// Avahi's event loop interface served by Qt's: watches on QSocketNotifier,
// time-outs on single-shot QTimers, so every Avahi callback runs on the thread of
// this loop (the main thread).
#pragma once

#include <avahi-common/watch.h>

namespace kw::linux_platform {

class QtAvahiPoll {
 public:
  // Created, used and destroyed on the main thread, after every Avahi object
  // that uses it was freed.
  QtAvahiPoll();
  QtAvahiPoll(const QtAvahiPoll&) = delete;
  QtAvahiPoll& operator=(const QtAvahiPoll&) = delete;

  const AvahiPoll* api() const { return &api_; }

 private:
  AvahiPoll api_{};
};

}  // namespace kw::linux_platform
