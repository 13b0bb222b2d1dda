// Power assertions as systemd-logind inhibitors, over D-Bus on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS, else the system's own).
#pragma once

#include <memory>

#include "platform/power.h"

namespace kw::linux_platform {

// The one assertion type the core asks for, "PreventUserIdleSystemSleep", is
// Manager.Inhibit("sleep:idle", "Kestrowin", <name>, "block"); the file descriptor
// logind returns is the assertion, held until release_assertion closes it. Any
// other type fails. No logind (no bus, no service, an error reply, no answer
// within a few seconds) fails too, without a dialog; a later call tries again on a
// fresh connection, so a bus that appears later is used. Main thread only; a
// Qt application object must exist while it lives. Its destructor closes every
// descriptor still held.
std::unique_ptr<platform::Power> make_logind_power();

}  // namespace kw::linux_platform
