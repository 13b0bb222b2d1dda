// A host name's IPv4 address from the Avahi daemon, for ".local" names that the
// system resolver cannot find (no nss-mdns). Blocks for up to `within`; callable
// from any thread, with no event loop: it runs a short-lived client of its own.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace kw::linux_platform {

constexpr std::chrono::milliseconds kAvahiLookupTime{3000};

// None when no daemon answers, the name is not found in time, or it has no IPv4
// address.
std::optional<in_addr> avahi_lookup_ipv4(const std::string& name,
                                         std::chrono::milliseconds within = kAvahiLookupTime);

}  // namespace kw::linux_platform
