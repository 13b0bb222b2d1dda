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

// One status exchange with the Host at `host` (its port replaced by `port`): the
// prompt it reports, or none, also when it could not be asked or answered with a
// status other than 1. Blocks for up to kBridgeExchangeDeadline: called on a
// background thread.
std::optional<std::string> query_host_prompt(const sockaddr_in& host, uint16_t port);

}  // namespace kw
