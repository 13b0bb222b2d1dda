// A host as a user types it: a name or IPv4 address with an optional ":port", an
// IPv6 literal in brackets with an optional ":port" ("[::1]:18996"), or a bare
// IPv6 literal (more than one colon: no port can follow it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

struct HostPort {
  std::string host;  // without brackets
  std::optional<uint16_t> port;
  bool ipv6 = false;  // given as an IPv6 literal
};

// None, with *why, when the text has no host, a bracket is left open, or the port
// is no number from 1 to 65535.
std::optional<HostPort> parse_host_port(std::string_view text, std::string* why);

}  // namespace kw
