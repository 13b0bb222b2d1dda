// What the Sender grants a Host's reply, in one place (what the Host grants a
// Sender is in server_limits.h). A Host that stalls, drips or floods costs one
// exchange a few seconds and a bounded amount of memory, never the Sender's menu
// or a terminal that waits for `kestrowin --bridge`.
#pragma once

#include <chrono>
#include <cstdint>

#include "bridge/protocol.h"
#include "bridge/server_limits.h"

namespace kw {

// A status query or a text exchange is over this long after it starts.
constexpr auto kBridgeExchangeDeadline = std::chrono::milliseconds(5000);
// Once a drop's image is sent, the Host saves it and puts it on its clipboard
// before it answers: the answer may take this long to begin.
constexpr auto kBridgeDropWorkLimit = std::chrono::milliseconds(15000);

struct BridgeExchangeLimits {
  // Reply payload bytes, checked against the header before anything is allocated.
  uint32_t max_reply = 0;
  // Paced by time: the whole exchange, connecting included, ends by then.
  std::chrono::milliseconds deadline{0};
  // Paced by rate, as the server paces its peers (a drop, whose 16 MiB must pass
  // a slow but honest link), when `deadline` is zero: connecting, sending and
  // receiving each wait at most `stall` for the next byte and move at least
  // min_bytes_per_second on average once `stall` has passed; the reply may take
  // `work` to begin.
  std::chrono::milliseconds stall{0};
  uint64_t min_bytes_per_second = 0;
  std::chrono::milliseconds work{0};
};

struct BridgeReplyRule {
  uint8_t op;
  BridgeExchangeLimits limits;
};

constexpr auto kBridgeStallLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
    kBridgeStallLimit);

constexpr BridgeReplyRule kBridgeReplyRules[] = {
    // A small JSON object.
    {kBridgeOpStatus, {.max_reply = 64 * 1024, .deadline = kBridgeExchangeDeadline}},
    // Empty when the Host took the text.
    {kBridgeOpSetClipboard, {.max_reply = 1024, .deadline = kBridgeExchangeDeadline}},
    // The Host's clipboard text, as large as the bridge carries.
    {kBridgeOpGetClipboard, {.max_reply = kBridgeMaxPayload, .deadline = kBridgeExchangeDeadline}},
    // The path the image was saved under.
    {kBridgeOpDropImage,
     {.max_reply = 4 * 1024,
      .stall = kBridgeStallLimitMs,
      .min_bytes_per_second = kBridgeMinBytesPerSecond,
      .work = kBridgeDropWorkLimit}},
};

// The rule for op's reply; an op without one gets an empty reply and the deadline.
constexpr BridgeExchangeLimits bridge_exchange_limits(uint8_t op) {
  for (const auto& rule : kBridgeReplyRules)
    if (rule.op == op) return rule.limits;
  return {.max_reply = 0, .deadline = kBridgeExchangeDeadline};
}

}  // namespace kw
