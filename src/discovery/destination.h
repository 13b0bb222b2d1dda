// The Sender's one destination: the Host's IPv4 address with the audio port.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace kw {

// Guards g_tx_dest and g_tx_has_dest together; written on the main thread only.
extern Mutex g_tx_lock;
extern sockaddr_in g_tx_dest KW_GUARDED_BY(g_tx_lock);
// Read without the lock on the main thread, hence atomic; written under g_tx_lock.
// Set once, never cleared while the program runs.
extern std::atomic<bool> g_tx_has_dest;

struct DestinationCopy {
  bool has_dest;
  sockaddr_in dest;
};
// Called from any thread, the capture callback included (a short copy).
DestinationCopy copy_destination() KW_EXCLUDES(g_tx_lock);

// Makes addr (IPv4, port replaced by the audio port) the destination.
void set_destination_address(in_addr addr) KW_EXCLUDES(g_tx_lock);

// No destination, as at program start.
void reset_destination() KW_EXCLUDES(g_tx_lock);

// A ".local" name's IPv4 address from the machine's DNS-SD daemon, for when the
// system resolver has no mDNS module; none when it found nothing in time.
using LocalNameLookup = std::function<std::optional<in_addr>(const std::string& name)>;

// IPv4-only name lookup: dotted literals and any name the resolver knows; a
// ".local" name it cannot find goes to local_lookup, when there is one.
std::optional<in_addr> resolve_ipv4(const std::string& host,
                                    const LocalNameLookup& local_lookup = {});

}  // namespace kw
