#include "platform/linux/linux_platform.h"

namespace kw::linux_platform {

int run_application(int, char**, const ApplicationHooks&) { return 1; }

}  // namespace kw::linux_platform
