// The Sender's one destination: the Host's IPv4 address with the audio port.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kw {

// Guards g_tx_dest and g_tx_has_dest together; written on the main thread only.
extern std::mutex g_tx_lock;
extern sockaddr_in g_tx_dest;
// Read without the lock on the main thread, hence atomic; set once, never cleared.
extern std::atomic<bool> g_tx_has_dest;

struct DestinationCopy {
  bool has_dest;
  sockaddr_in dest;
};
DestinationCopy copy_destination();

// Makes addr (IPv4, port replaced by the audio port) the destination.
void set_destination_address(in_addr addr);

// IPv4-only name lookup: dotted literals and any name the resolver knows.
std::optional<in_addr> resolve_ipv4(const std::string& host);

}  // namespace kw
