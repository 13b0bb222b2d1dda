// The Sender's side of one bridge exchange.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bridge/client_limits.h"

namespace kw {

enum class BridgeFailure {
  None,
  Unreachable,  // no connection could be made
  Closed,       // the connection ended or failed before the reply was complete
  TooSlow,      // the limits' time ran out
  TooLarge,     // the header announced more than the limits allow for this reply
  Malformed,    // the reply's header is no bridge header
};

struct BridgeReply {
  uint8_t status = 0;
  std::vector<uint8_t> payload;
};

// A complete, valid reply, or why there is none.
struct BridgeExchangeResult {
  std::optional<BridgeReply> reply;
  BridgeFailure failure = BridgeFailure::None;
};

// One request/response on a fresh connection to addr (its port replaced by
// `port`), under `limits`: it blocks until the reply is complete or the limits end
// it, so it runs on a background thread (the self-check and the command line run
// it on their only thread).
BridgeExchangeResult bridge_exchange(const sockaddr_in& addr, uint16_t port, uint8_t op,
                                     std::span<const uint8_t> payload,
                                     const BridgeExchangeLimits& limits);

// The same under the limits of op's reply (client_limits.h). Returns the reply
// payload and only then stores its status byte; on any failure returns none,
// status untouched.
std::optional<std::vector<uint8_t>> bridge_exchange_with_addr(const sockaddr_in& addr,
                                                              uint16_t port, uint8_t op,
                                                              std::span<const uint8_t> payload,
                                                              uint8_t* status);

}  // namespace kw
