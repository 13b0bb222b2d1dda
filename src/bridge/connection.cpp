/*
 * Keeps a connection's deadline in step with its stage and the bytes moved. The constructor sets a
 * fixed one for the header; begin and moved_bytes then recompute it through update_deadline.
 */
#include "bridge/connection.h"

#include <algorithm>

#include "bridge/server_limits.h"

namespace kw {

Connection::Connection(uint64_t id, int fd, uint32_t peer, BridgeClock::time_point accepted)
    : id(id),
      fd(fd),
      peer(peer),
      deadline(accepted + kBridgeHeaderDeadline),
      stage_start_(accepted),
      last_progress_(accepted) {}

void Connection::begin(Stage next, BridgeClock::time_point now) {
  stage = next;
  moved = 0;
  stage_start_ = last_progress_ = now;
  update_deadline();
}

void Connection::moved_bytes(size_t count, BridgeClock::time_point now) {
  moved += count;
  last_progress_ = now;
  // Header bytes do not extend the deadline, so a peer sending them one by one gains no time.
  if (stage == Stage::Payload || stage == Stage::Sending) update_deadline();
}

void Connection::update_deadline() {
  if (stage == Stage::Working) {
    deadline = BridgeClock::time_point::max();
    return;
  }
  // What has moved so far buys the time it would take at the slowest rate allowed.
  auto earned = std::chrono::microseconds(moved * 1'000'000 / kBridgeMinBytesPerSecond);
  // The earlier of the two limits wins, so a fast start cannot pay for a later stall.
  deadline =
      std::min(last_progress_ + kBridgeStallLimit, stage_start_ + kBridgeStallLimit + earned);
}

}  // namespace kw
