// The machine's own IPv4 addresses, for telling a user what a Sender can type.
#pragma once

#include <string>
#include <vector>

namespace kw::linux_platform {

// Every IPv4 address of an interface that is up, loopback left out, in the
// system's order.
std::vector<std::string> own_ipv4_addresses();

}  // namespace kw::linux_platform
