/*
 * Turns the user's setting into address ranges and answers whether an IPv4 peer falls in one of
 * them. with_setting splits the values into entries, parse_range makes each one a network and mask
 * in host byte order, and allows tests a peer against them. The process-wide list starts out with
 * the default ranges and is replaced whole, without a lock, so that has to happen before other
 * threads read it.
 */
#include "host/peer_allow_list.h"

#include <arpa/inet.h>

#include <utility>

namespace kw {

namespace {

// a.b.c.d/prefix in host byte order.
constexpr PeerRange range(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int prefix) {
  // A prefix of 0 needs its own case, because shifting a 32-bit value by 32 is undefined. A prefix
  // of 12 shifts by 20 and gives 0xFFF00000.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return {((a << 24) | (b << 16) | (c << 8) | d) & mask, mask};
}

constexpr PeerRange kLoopback = range(127, 0, 0, 0, 8);
constexpr PeerRange kDefaultRanges[] = {
    range(10, 0, 0, 0, 8),      // private
    range(172, 16, 0, 0, 12),   // private
    range(192, 168, 0, 0, 16),  // private
    range(169, 254, 0, 0, 16),  // link-local
    range(100, 64, 0, 0, 10),   // carrier-grade NAT, Tailscale's addresses
};
// The entry that makes the setting's ranges replace the default ones.
constexpr std::string_view kOnlyKeyword = "only";
constexpr std::string_view kSeparators = ", \t\n";

bool parse_range(std::string_view text, PeerRange& out) {
  std::string address(text.substr(0, text.find('/')));
  int prefix = 32;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Two digits at most keep the number small enough never to overflow; an empty prefix is
    // refused rather than read as 0, which would match every address.
    if (digits.empty() || digits.size() > 2) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > 32) return false;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  out = {ntohl(parsed.s_addr) & mask, mask};
  return true;
}

PeerAllowList g_host_allowed_peers = PeerAllowList::with_setting({}, nullptr);

}  // namespace

PeerAllowList PeerAllowList::with_setting(std::span<const std::string> values,
                                          std::vector<std::string>* rejected) {
  PeerAllowList list;
  list.ranges_.push_back(kLoopback);
  bool only = false;
  for (std::string_view text : values) {
    while (!text.empty()) {
      size_t start = text.find_first_not_of(kSeparators);
      if (start == std::string_view::npos) break;
      text.remove_prefix(start);
      size_t end = text.find_first_of(kSeparators);
      std::string_view entry = text.substr(0, end);
      PeerRange parsed;
      if (entry == kOnlyKeyword)
        only = true;
      else if (parse_range(entry, parsed))
        list.ranges_.push_back(parsed);
      else if (rejected)
        rejected->emplace_back(entry);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
  }
  // Decided after all values are read, so the keyword works wherever it stands. Given alone it
  // leaves just loopback.
  if (!only)
    list.ranges_.insert(list.ranges_.end(), std::begin(kDefaultRanges), std::end(kDefaultRanges));
  return list;
}

bool PeerAllowList::allows(const sockaddr_in& peer) const {
  if (peer.sin_family != AF_INET) return false;
  uint32_t address = ntohl(peer.sin_addr.s_addr);
  for (const PeerRange& r : ranges_)
    if ((address & r.mask) == r.network) return true;
  return false;
}

const PeerAllowList& host_allowed_peers() { return g_host_allowed_peers; }

void set_host_allowed_peers(PeerAllowList list) { g_host_allowed_peers = std::move(list); }

}  // namespace kw
