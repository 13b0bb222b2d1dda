// Bridge requests as the server carries them out: where a payload goes while it
// arrives, which requests must leave the connection loop for a worker, and the
// answer to each op.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/drops.h"
#include "bridge/payload_budget.h"

namespace kw {

// A request whose header has arrived. Used by one thread at a time.
struct BridgeRequest {
  uint8_t op = 0;
  uint32_t length = 0;     // the payload length the header announced
  bool in_memory = false;  // g_bridge_test_in_memory when the header arrived
  // Op 2: the payload, `length` bytes, held on the payload budget.
  std::unique_ptr<uint8_t[]> text;
  PayloadBudget::Lease text_lease;
  // Op 4 outside the in-memory mode: the file the payload streams into.
  std::optional<IncomingDrop> drop;
};

struct BridgeResponse {
  uint8_t status = 0;
  std::string payload;
  PayloadBudget::Lease lease;  // for a payload that may be large (clipboard text)
};

// Makes room for the payload the header announced: memory for clipboard text, on
// the budget; a file for a drop; nothing where the payload is ignored (the loop
// receives and drops those bytes). False when the text would pass the budget.
bool make_room_for_payload(BridgeRequest& request);

// Whether carrying the request out may wait, for the main thread or for the disk;
// such requests are carried out on a worker, the others where they complete.
bool needs_worker(const BridgeRequest& request);

// The answer to a complete request; none when its payload would pass the budget,
// and the connection is then closed unanswered. A worker, or the connection loop
// for requests that need none.
std::optional<BridgeResponse> carry_out(BridgeRequest request);

}  // namespace kw
