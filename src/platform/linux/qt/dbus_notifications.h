// Desktop notifications through the freedesktop notification service on the
// session bus. Where none runs (or no session bus), nothing is shown and nothing
// waits: the call is asynchronous and never starts a service. Main thread.
#pragma once

#include <QObject>
#include <cstdint>
#include <string>

namespace kw::linux_platform {

class DbusNotifications {
 public:
  // Shows `text` as the program's notification, in place of the one it showed last
  // (a newer result replaces an older one instead of piling up).
  void notify(const std::string& text);

 private:
  QObject context_;      // the pending replies' receiver: they end with this object
  uint32_t shown_id_ = 0;  // the server's id of the last one, 0 before any
};

}  // namespace kw::linux_platform
