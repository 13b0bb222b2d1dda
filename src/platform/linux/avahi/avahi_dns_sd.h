// DNS-SD through the Avahi daemon's client library, run in Qt's event loop.
#pragma once

#include <memory>

#include "platform/dns_sd.h"

namespace kw::linux_platform {

// Created, used and destroyed on the main thread, which runs a Qt event loop;
// every callback arrives there. It waits for a daemon that is not up yet and,
// when the daemon goes away, reconnects and publishes and browses again by
// itself. Publications and browsers may outlive it (they then do nothing).
std::unique_ptr<platform::DnsSd> make_avahi_dns_sd();

}  // namespace kw::linux_platform
