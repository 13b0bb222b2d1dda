// The Host's UDP receiver and the jitter ring it fills: 64 frames of 10 ms, at
// most 10 buffered, duplicates and late datagrams dropped by sequence number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sender/datagram.h"

namespace kw {

constexpr uint32_t kRingFrames = 64;
constexpr uint32_t kRingMask = kRingFrames - 1;
constexpr uint32_t kMaxBufferedFrames = 10;
constexpr uint32_t kLateWindow = 50;        // this many behind the last one counts as late
constexpr int64_t kSequenceMemorySeconds = 3;

// Guards the ring, its indexes, the sequence state, writes of g_last_rx_packet
// and the playback state.
extern std::mutex g_rx_lock;
extern uint8_t g_ring[kRingFrames][kFrameBytes];
extern uint32_t g_write_idx;
extern uint32_t g_read_idx;
extern uint32_t g_buffered;
extern uint32_t g_last_rx_seq;
extern bool g_has_rx_seq;
extern std::atomic<int64_t> g_last_rx_packet;  // whole seconds; 0 before the first
extern std::atomic<bool> g_rx_running;
extern std::thread g_rx_tid;

// Judges one received datagram (len bytes as read) at time now and, when it is
// accepted, stores its frame in the ring. Returns whether it was accepted.
bool host_accept_datagram(const uint8_t* datagram, size_t len, int64_t now);

void host_udp_thread();

}  // namespace kw
