#include "platform/platform.h"

namespace kw::platform {

namespace {
Platform g_platform;
}

void install(const Platform& platform) { g_platform = platform; }

const Platform& current() { return g_platform; }

}  // namespace kw::platform
