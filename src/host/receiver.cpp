#include "host/receiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/bind_failure.h"
#include "host/peer_allow_list.h"
#include "host/playback.h"
#include "platform/platform.h"

namespace kw {

Mutex g_rx_lock;
uint8_t g_ring[kRingFrames][kFrameBytes];
uint32_t g_write_idx = 0;
uint32_t g_read_idx = 0;
uint32_t g_buffered = 0;
uint32_t g_last_rx_seq = 0;
bool g_has_rx_seq = false;
std::atomic<int64_t> g_last_rx_packet{0};
RunFlag g_rx_running;
std::thread g_rx_tid;

namespace {

bool well_formed(const uint8_t* datagram, size_t len) {
  return len == kAudioDatagramSize && has_audio_magic({datagram, len});
}

void forget_sequence() KW_EXCLUDES(g_rx_lock) {
  MutexLock lock(g_rx_lock);
  g_has_rx_seq = false;
}

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SenderHold::Verdict SenderHold::admit(in_addr address, int64_t now_ms) {
  bool same = held_ && holder_ == address.s_addr;
  if (!same && held_ && now_ms - last_ms_ < kSenderHoldMs) return Verdict::Refused;
  held_ = true;
  holder_ = address.s_addr;
  last_ms_ = now_ms;
  return same ? Verdict::Holder : Verdict::NewHolder;
}

bool host_accept_datagram(const uint8_t* datagram, size_t len, int64_t now) {
  if (!well_formed(datagram, len)) return false;
  uint32_t seq = datagram_sequence(datagram);

  MutexLock lock(g_rx_lock);
  bool recent = now - g_last_rx_packet.load(std::memory_order_relaxed) < kSequenceMemorySeconds;
  if (recent && g_has_rx_seq && uint32_t(g_last_rx_seq - seq) < kLateWindow) return false;
  // Only a stream that goes on (a few frames lost at most) may build a start-up
  // backlog: a jump in numbers (a restarted Sender, a flood) gets the plain cap.
  bool continuing = recent && g_has_rx_seq && uint32_t(seq - g_last_rx_seq) - 1 < kLateWindow;
  g_last_rx_seq = seq;
  g_has_rx_seq = true;

  std::memcpy(g_ring[g_write_idx], datagram + kAudioHeaderSize, kFrameBytes);
  g_write_idx = (g_write_idx + 1) & kRingMask;
  const uint32_t cap = continuing ? g_latency_tuner.ring_cap()
                                  : std::min(g_latency_tuner.ring_cap(), kMaxBufferedFrames);
  if (++g_buffered > cap) {
    g_read_idx = (g_read_idx + (g_buffered - cap)) & kRingMask;
    g_buffered = cap;
  }
  g_last_rx_packet.store(now, std::memory_order_relaxed);
  return true;
}

bool host_receive_datagram(SenderHold& hold, const sockaddr_in& from, const uint8_t* datagram,
                           size_t len, int64_t now, int64_t now_ms) {
  // Only a well-formed datagram may take or renew the hold, so noise from an
  // address never locks the Sender out.
  if (!host_allowed_peers().allows(from) || !well_formed(datagram, len)) return false;
  switch (hold.admit(from.sin_addr, now_ms)) {
    case SenderHold::Verdict::Refused: return false;
    // Another Sender's numbers say nothing about this one's.
    case SenderHold::Verdict::NewHolder: forget_sequence(); break;
    case SenderHold::Verdict::Holder: break;
  }
  return host_accept_datagram(datagram, len, now);
}

void reset_receiver_state() {
  MutexLock lock(g_rx_lock);
  std::memset(g_ring, 0, sizeof g_ring);
  g_write_idx = g_read_idx = g_buffered = 0;
  g_last_rx_seq = 0;
  g_has_rx_seq = false;
  g_last_rx_packet = 0;
}

void host_udp_thread(uint16_t port) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    report_bind_failure("audio receiver", "UDP", port);
    return;
  }
  // No SO_REUSEADDR: on Linux it lets a second UDP socket bind the same port and
  // share the datagrams, so a second Host would silently take half the audio.
  // Without it a taken port fails the bind, as the receiver expects.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    report_bind_failure("audio receiver", "UDP", port);
    close(sock);
    return;
  }
  // On a busy machine an ordinary thread can wait tens of milliseconds to run;
  // the datagrams pile up meanwhile and overflow the ring when it catches up.
  if (auto* audio = platform::current().audio) audio->raise_network_audio_thread();

  auto& clock = *platform::current().clock;
  SenderHold hold;
  uint8_t datagram[kAudioDatagramSize];
  // Waits for a datagram, the stop, or a second without either, after which the
  // playback follows the clock as after silence.
  pollfd waits[] = {{sock, POLLIN, 0}, {g_rx_running.wake_fd(), POLLIN, 0}};
  sockaddr_in from{};
  auto receive = [&] {
    socklen_t from_size = sizeof from;
    return recvfrom(sock, datagram, sizeof datagram, MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&from), &from_size);
  };
  while (g_rx_running) {
    // A datagram already waiting is taken without a wait: one call each under a flood.
    ssize_t n = receive();
    if (n < 0 && poll(waits, 2, kReceiverIdleWakeMs) > 0 && (waits[0].revents & POLLIN))
      n = receive();
    int64_t now = clock.now_seconds();
    // A refused datagram counts as no datagram here: the playback only follows
    // the clock, as after a time-out.
    bool accepted = n == ssize_t(kAudioDatagramSize) &&
                    host_receive_datagram(hold, from, datagram, size_t(n), now, monotonic_ms());
    follow_audio_arrival(accepted, now);
  }
  close(sock);
}

}  // namespace kw
