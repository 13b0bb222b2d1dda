// Which peers a Host serves: its bridge and audio receiver answer loopback,
// private, link-local and carrier-grade NAT addresses (the last is where
// Tailscale puts its peers), and anyone else only when the user widens the list
// with the "AllowedPeers" setting: address ranges such as "203.0.113.0/24" or
// "0.0.0.0/0", separated by spaces or commas. With the word "only" among them the
// ranges replace the default ones instead ("only 100.64.0.0/10": Tailscale peers
// alone); loopback, this machine itself, is served either way. A refused TCP peer
// is closed without a byte; a refused datagram is dropped before it touches the
// ring.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

constexpr std::string_view kSettingAllowedPeers = "AllowedPeers";

struct PeerRange {
  uint32_t network = 0;  // host byte order, masked
  uint32_t mask = 0;
};

class PeerAllowList {
 public:
  // The list the setting's values make (each may hold several entries);
  // `rejected` gets each entry that is no range (those are left out).
  static PeerAllowList with_setting(std::span<const std::string> values,
                                    std::vector<std::string>* rejected);

  bool allows(const sockaddr_in& peer) const;

 private:
  std::vector<PeerRange> ranges_;
};

// The list the Host's threads check: set on the main thread before they start,
// only read while they run.
const PeerAllowList& host_allowed_peers();
void set_host_allowed_peers(PeerAllowList list);

}  // namespace kw
