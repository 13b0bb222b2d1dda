/*
 * Holds the one address that packets go to, with a flag telling whether it is set, and turns a
 * typed host name into such an address. Address and flag change together under one lock and
 * copy_destination reads both under it, so a copy never pairs a set flag with a half-written
 * address. setDestinationIP resolves first, without holding the lock, and stores only a successful
 * result.
 */
#include "discovery/destination.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "app/kestrowin_delegate.h"
#include "sender/datagram.h"

namespace kw {

Mutex g_tx_lock;
sockaddr_in g_tx_dest{};
std::atomic<bool> g_tx_has_dest{false};

DestinationCopy copy_destination() {
  MutexLock lock(g_tx_lock);
  return {g_tx_has_dest.load(std::memory_order_relaxed), g_tx_dest};
}

void reset_destination() {
  MutexLock lock(g_tx_lock);
  g_tx_dest = {};
  g_tx_has_dest = false;
}

void set_destination_address(in_addr addr) {
  MutexLock lock(g_tx_lock);
  g_tx_dest = {};
  g_tx_dest.sin_family = AF_INET;
  g_tx_dest.sin_port = htons(kAudioPort);
  g_tx_dest.sin_addr = addr;
  g_tx_has_dest = true;
}

namespace {

bool is_local_name(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  // "mac.local." loses its final dot, then its last six bytes are compared without regard to case;
  // ".local" alone has no host label and is refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() <= kLocal.size()) return false;
  auto tail = host.substr(host.size() - kLocal.size());
  return std::equal(tail.begin(), tail.end(), kLocal.begin(),
                    [](char a, char b) { return std::tolower((unsigned char)a) == b; });
}

}  // namespace

std::optional<in_addr> resolve_ipv4(const std::string& host, const LocalNameLookup& local_lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  std::optional<in_addr> found;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0 && results) {
    if (results->ai_addr && results->ai_addrlen >= sizeof(sockaddr_in))
      found = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
    freeaddrinfo(results);
  }
  if (!found && local_lookup && is_local_name(host)) found = local_lookup(host);
  return found;
}

void KestrowinDelegate::setDestinationIP(const std::string& address, const std::string& display) {
  auto* dns_sd = platform::current().dns_sd;
  auto addr = resolve_ipv4(address, [dns_sd](const std::string& name) {
    return dns_sd ? dns_sd->lookup_ipv4(name) : std::nullopt;
  });
  // A failed lookup leaves the previous destination and its label in use.
  if (!addr) return;
  set_destination_address(*addr);
  selectedHostDisplay = display;
}

}  // namespace kw
