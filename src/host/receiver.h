// The Host's UDP receiver and the jitter ring it fills: 256 frames of 10 ms, at
// most 10 buffered while the playback drains it (a start-up backlog may stay while
// it is worked off, host/latency_tuner.h), up to 250 of a continuing stream while
// the playback stream is still starting; duplicates and late datagrams dropped by
// sequence number, one Sender's address at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <netinet/in.h>

#include "base/mutex.h"
#include "base/run_flag.h"
#include "sender/datagram.h"

namespace kw {

constexpr uint32_t kRingFrames = 256;
constexpr uint32_t kRingMask = kRingFrames - 1;
constexpr uint32_t kMaxBufferedFrames = 10;
// A new stream on an idle sink can wait for the sink's current block, up to 2 s
// when the monitor's recorder asked for large fragments: what arrives meanwhile
// is kept, 2.5 s at most.
constexpr uint32_t kMaxStartBacklogFrames = 250;
static_assert(kMaxStartBacklogFrames < kRingFrames && (kRingFrames & kRingMask) == 0);
constexpr uint32_t kLateWindow = 50;        // this many behind the last one counts as late
constexpr int64_t kSequenceMemorySeconds = 3;
// The address that sends the audio holds the receiver until it has been quiet
// this long; meanwhile datagrams from any other address are dropped.
constexpr int64_t kSenderHoldMs = 500;
// Audio counts as arriving while the last datagram is at most this old.
constexpr int64_t kReceivingWindowSeconds = 3;
// Without datagrams the receiver still wakes this often to follow the clock.
constexpr int kReceiverIdleWakeMs = 1000;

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
extern RunFlag g_rx_running;  // the receiver thread runs while set; cleared, it ends at once
extern std::thread g_rx_tid;  // main thread only

// The one Sender the receiver serves: the IP address of the last well-formed
// datagram it let in, held until that address has been quiet for kSenderHoldMs.
// Only the IP address counts: a Sender restarted on the same machine sends from a
// new port, and is judged by its sequence number as before. Owned by the
// receiver thread; times are monotonic milliseconds.
class SenderHold {
 public:
  enum class Verdict {
    Refused,    // another address holds the receiver
    Holder,     // from the holder, whose hold is renewed
    NewHolder,  // the hold passes to this address: its sequence starts afresh
  };
  Verdict admit(in_addr address, int64_t now_ms);

 private:
  bool held_ = false;
  in_addr_t holder_ = 0;  // network byte order
  int64_t last_ms_ = 0;   // the holder's last datagram
};

// Judges one received datagram (len bytes as read) at time now and, when it is
// accepted, stores its frame in the ring. Returns whether it was accepted.
// Called on the receiver thread.
bool host_accept_datagram(const uint8_t* datagram, size_t len, int64_t now)
    KW_EXCLUDES(g_rx_lock);
// The same for a datagram from `from`, with `now_ms` the receiver's monotonic
// time in milliseconds: a sender off the Host's allow-list (host/peer_allow_list.h),
// or one other than the holder while the hold lasts, is dropped before it touches
// any state; a new holder's first datagram is taken whatever its number.
bool host_receive_datagram(SenderHold& hold, const sockaddr_in& from, const uint8_t* datagram,
                           size_t len, int64_t now, int64_t now_ms) KW_EXCLUDES(g_rx_lock);

// The receiver thread: receives on UDP `port` (all IPv4 interfaces) while
// g_rx_running is set, and resumes and pauses the playback as audio comes and
// goes (follow_audio_arrival), looking at the clock at least every
// kReceiverIdleWakeMs. A port it cannot bind ends it at once, with one line on
// standard error.
void host_udp_thread(uint16_t port);

// Whether audio is arriving at `now` (whole seconds); never before the first datagram.
inline bool audio_arriving(int64_t now) {
  return now - g_last_rx_packet.load(std::memory_order_relaxed) <= kReceivingWindowSeconds;
}

// Empties the ring and forgets the sequence and the last arrival.
void reset_receiver_state() KW_EXCLUDES(g_rx_lock);

}  // namespace kw
