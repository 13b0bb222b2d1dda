// The Sender's side of one bridge exchange.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kw {

// One blocking request/response on a fresh connection to addr (its port replaced
// by `port`). Returns the response payload after a complete, valid response and
// only then stores its status byte; on any failure returns none, status untouched.
// Blocks for up to the socket time-outs: called on a background thread (the
// self-check calls it on its only thread).
std::optional<std::vector<uint8_t>> bridge_exchange_with_addr(const sockaddr_in& addr,
                                                              uint16_t port, uint8_t op,
                                                              std::span<const uint8_t> payload,
                                                              uint8_t* status);

}  // namespace kw
