// One client connection as the server loop serves it: the request arriving, then
// carried out, then the response leaving. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "bridge/protocol.h"
#include "bridge/requests.h"

namespace kw {

using BridgeClock = std::chrono::steady_clock;

struct Connection {
  enum class Stage { Header, Payload, Working, Sending };

  Connection(uint64_t id, int fd, uint32_t peer, BridgeClock::time_point accepted);

  // Starts a stage that moves bytes: the clock of its deadline starts now.
  void begin(Stage next, BridgeClock::time_point now);
  // Notes bytes moved in the current stage, which pushes its deadline out.
  void moved_bytes(size_t count, BridgeClock::time_point now);

  const uint64_t id;
  const int fd;
  const uint32_t peer;  // IPv4 address, network byte order
  Stage stage = Stage::Header;
  // When the connection is closed unless it gets further: the header within
  // kBridgeHeaderDeadline of the accept; a payload or response at least
  // kBridgeMinBytesPerSecond on average once kBridgeStallLimit has passed, and
  // never kBridgeStallLimit without a byte; no limit while the request is carried out.
  BridgeClock::time_point deadline;
  uint32_t interest = 0;  // the epoll events asked for

  BridgeHeaderBytes header{};  // the request's, then the response's
  uint64_t moved = 0;          // bytes of the current stage's header or payload
  BridgeRequest request;
  std::optional<BridgeResponse> response;

 private:
  void update_deadline();
  BridgeClock::time_point stage_start_;
  BridgeClock::time_point last_progress_;
};

}  // namespace kw
