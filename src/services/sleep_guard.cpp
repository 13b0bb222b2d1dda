#include "services/sleep_guard.h"

namespace kw {

bool g_host_sleep_guard_active = false;

}  // namespace kw
