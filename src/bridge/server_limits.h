// What the bridge server grants a peer, in one place. A peer that stalls, drips
// or hoards ties up only its own connections and a bounded share of memory.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kw {

// A request header must be complete this long after the connection is accepted.
constexpr auto kBridgeHeaderDeadline = std::chrono::seconds(4);
// Longest wait for the next byte of a payload, in either direction.
constexpr auto kBridgeStallLimit = std::chrono::seconds(4);
// Slowest average a payload may move at once kBridgeStallLimit has passed: a
// 16 MiB drop gets about 4 minutes, enough for a link of half a megabit.
constexpr uint64_t kBridgeMinBytesPerSecond = 64 * 1024;

// Connections open at once from one address; more are closed as they arrive.
constexpr size_t kBridgeMaxConnectionsPerPeer = 32;
// Request and response payloads held in memory at once, all connections together.
// A request that would pass it is closed before anything is allocated. Image
// drops do not count: they go to their file as they arrive.
constexpr uint64_t kBridgePayloadMemoryBudget = 64ull * 1024 * 1024;
// Honest bursts of connections wait in the kernel instead of being dropped.
constexpr int kBridgeListenBacklog = SOMAXCONN;

// After the server is told to stop, connections already accepted may finish for
// this long; then every one still open is closed.
constexpr auto kBridgeStopGrace = std::chrono::seconds(1);
// How often the server looks at g_bridge_running when it has no descriptor to
// wake it.
constexpr auto kBridgeRunningPoll = std::chrono::milliseconds(250);
// When descriptors run out, accepting rests this long (or until a connection closes).
constexpr auto kBridgeAcceptPause = std::chrono::milliseconds(100);

// Largest dropped image put on the Host's clipboard, in pixels of 4 bytes: a 6K
// screenshot (6016 x 3384) fits, and decoded it stays under 100 MiB. A larger one
// is kept as a file only.
constexpr uint64_t kBridgeMaxClipboardImagePixels = 24'000'000;

// Work done for one connection, or on accepting, before the others get their turn.
constexpr size_t kBridgeReadPerTurn = 1024 * 1024;  // bytes received
constexpr size_t kBridgeReadChunk = 256 * 1024;     // of those, at once on the way to a file
constexpr int kBridgeAcceptsPerTurn = 64;
constexpr int kBridgeEventsPerWait = 256;

}  // namespace kw
