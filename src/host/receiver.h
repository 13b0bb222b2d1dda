// The Host's UDP receiver and the jitter ring it fills: 64 frames of 10 ms, at
// most 10 buffered, duplicates and late datagrams dropped by sequence number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <netinet/in.h>

#include "base/mutex.h"
#include "sender/datagram.h"

namespace kw {

constexpr uint32_t kRingFrames = 64;
constexpr uint32_t kRingMask = kRingFrames - 1;
constexpr uint32_t kMaxBufferedFrames = 10;
constexpr uint32_t kLateWindow = 50;        // this many behind the last one counts as late
constexpr int64_t kSequenceMemorySeconds = 3;
// Audio counts as arriving while the last datagram is at most this old.
constexpr int64_t kReceivingWindowSeconds = 3;

// Guards the ring, its indexes, the sequence state, writes of g_last_rx_packet
// and the playback state (host/playback.h).
extern Mutex g_rx_lock;
extern uint8_t g_ring[kRingFrames][kFrameBytes] KW_GUARDED_BY(g_rx_lock);
extern uint32_t g_write_idx KW_GUARDED_BY(g_rx_lock);
extern uint32_t g_read_idx KW_GUARDED_BY(g_rx_lock);
extern uint32_t g_buffered KW_GUARDED_BY(g_rx_lock);
extern uint32_t g_last_rx_seq KW_GUARDED_BY(g_rx_lock);
extern bool g_has_rx_seq KW_GUARDED_BY(g_rx_lock);
// Whole seconds, 0 before the first datagram; atomic so the main thread reads it
// without the lock, written under g_rx_lock.
extern std::atomic<int64_t> g_last_rx_packet;
extern std::atomic<bool> g_rx_running;  // the receiver thread runs while set
extern std::thread g_rx_tid;            // main thread only

// Judges one received datagram (len bytes as read) at time now and, when it is
// accepted, stores its frame in the ring. Returns whether it was accepted.
// Called on the receiver thread.
bool host_accept_datagram(const uint8_t* datagram, size_t len, int64_t now)
    KW_EXCLUDES(g_rx_lock);
// The same for a datagram from `from`: a sender off the Host's allow-list
// (host/peer_allow_list.h) is dropped before anything of it is read.
bool host_receive_datagram(const sockaddr_in& from, const uint8_t* datagram, size_t len,
                           int64_t now) KW_EXCLUDES(g_rx_lock);

// The receiver thread: receives on UDP `port` (all IPv4 interfaces) while
// g_rx_running is set, and resumes and pauses the playback as audio comes and
// goes (follow_audio_arrival). A port it cannot bind ends it at once, with one line on
// standard error.
void host_udp_thread(uint16_t port);

// Whether audio is arriving at `now` (whole seconds); never before the first datagram.
inline bool audio_arriving(int64_t now) {
  return now - g_last_rx_packet.load(std::memory_order_relaxed) <= kReceivingWindowSeconds;
}

// Empties the ring and forgets the sequence and the last arrival.
void reset_receiver_state() KW_EXCLUDES(g_rx_lock);

}  // namespace kw
