// Keeps the Host awake while its role and setting ask for it.
#pragma once

namespace kw {

// A copy of the delegate's hasSleepAssertion for the bridge; under g_watchdog_lock.
extern bool g_host_sleep_guard_active;

}  // namespace kw
