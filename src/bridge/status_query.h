// The Sender's question to its Host: is it stuck on a system prompt?
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kw {

// The prompt a status reply reports: its "modalOwner" when the reply is a JSON
// object whose "modalAlert" is set (true or a non-zero number) and the owner is a
// string; otherwise none. The owner comes as a menu may show it: without control
// characters, at most 127 bytes, cut between characters.
std::optional<std::string> prompt_from_status(std::span<const uint8_t> reply);

// What one status exchange learned: whether the Host answered (status 1), and the
// prompt it reports, if any.
struct HostStatusAnswer {
  bool answered = false;
  std::optional<std::string> prompt;
};

// One status exchange with the Host at `host` (its port replaced by `port`).
// Blocks for up to kBridgeExchangeDeadline: called on a background thread.
HostStatusAnswer query_host_status(const sockaddr_in& host, uint16_t port);

}  // namespace kw
