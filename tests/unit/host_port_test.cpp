/*
 * Runs a table of typed addresses through parse_host_port and checks either the parsed host, port
 * and IPv6 flag or the exact reason for refusal.
 */
#include <gtest/gtest.h>

#include "base/host_port.h"

namespace kw {
namespace {

TEST(HostPort, TheFormsAUserTypes) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;          // 0: none
    bool ipv6;
    const char* why;
  };
  // In "[fe80::1%eth0]:2000" the brackets go, the zone stays in the host and the port is 2000. The
  // refusals of 0 and 65536 fix the port range at 1 to 65535.
  const Case cases[] = {
      {"studio.local", "studio.local", 0, false, ""},
      {"100.64.1.2:18996", "100.64.1.2", 18996, false, ""},
      {"[::1]", "::1", 0, true, ""},
      {"[fe80::1%eth0]:2000", "fe80::1%eth0", 2000, true, ""},
      {"fd00::5", "fd00::5", 0, true, ""},  // bare: its colons are no port
      {"[::1", nullptr, 0, false, "no closing bracket"},
      {"[::1]x", nullptr, 0, false, "text after the closing bracket"},
      {"[]:1", nullptr, 0, false, "no host"},
      {":18996", nullptr, 0, false, "no host"},
      {"host:", nullptr, 0, false, " is no port"},
      {"host:0", nullptr, 0, false, "0 is no port"},
      {"host:65536", nullptr, 0, false, "65536 is no port"},
      {"host:12ab", nullptr, 0, false, "12ab is no port"},
      {"[::1]:-1", nullptr, 0, false, "-1 is no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    auto parsed = parse_host_port(c.text, &why);
    // A refused row has no result to look into, so it ends here and its port and ipv6 columns go
    // unchecked.
    if (!c.host) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->host, c.host);
    // A missing port reads as 0, which cannot be mistaken for a typed one because "host:0" is
    // refused.
    EXPECT_EQ(parsed->port.value_or(0), c.port);
    EXPECT_EQ(parsed->ipv6, c.ipv6);
  }
}

}  // namespace
}  // namespace kw
