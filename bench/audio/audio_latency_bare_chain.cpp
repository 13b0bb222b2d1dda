/*
 * Carries audio from a recording stream on one sound server to a playback stream on another
 * through a loopback UDP socket pair. start() builds the chain from its far end, so that captured
 * data finds a playback stream and a running receiver. on_read() sends from the capture loop's
 * thread, while receive() writes to playback on its own thread under the host loop's lock. stop()
 * takes the chain down from the capture end, and also cleans up after a start() that failed
 * part-way.
 */
#include "audio_latency_bare_chain.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kw::bench {

namespace {

void on_stream_state(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Clears the callbacks under the loop's lock, so none can run afterwards with a pointer to this
// chain. The caller's pointer is nulled as well, which makes a second call do nothing.
void detach(PulseLoop& loop, pa_stream*& stream) {
  if (!stream) return;
  loop.lock();
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
  loop.unlock();
}

}  // namespace

BareChain::BareChain(const std::string& sender_server, const std::string& host_server)
    : sender_(sender_server), host_(host_server) {}

BareChain::~BareChain() { stop(); }

bool BareChain::start() {
  if (!sender_.ok() || !host_.ok()) return false;
  rx_ = socket(AF_INET, SOCK_DGRAM, 0);
  tx_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The 100 ms timeout lets receive() look at running_ again when no data comes, so the join in
  // stop() does not hang.
  timeval tv{0, 100000};
  setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binding to port 0 lets the system pick a free port; getsockname() writes it back into addr,
  // which connect() then uses.
  if (bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(tx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return false;

  host_.lock();
  pa_sample_spec stereo{PA_SAMPLE_S16LE, 48000, 2};
  playback_ = pa_stream_new(host_.context(), "bare playback", &stereo, nullptr);
  pa_stream_set_state_callback(playback_, on_stream_state, host_.loop());
  pa_stream_set_underflow_callback(playback_, on_underflow, this);
  // In bytes, at 4 per stereo frame: the target of 5760 is 1440 frames or 30 ms, and prebuffer and
  // minimum request of 1920 are 10 ms.
  pa_buffer_attr play_attr{uint32_t(-1), 3 * 1920, 1920, 1920, uint32_t(-1)};
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                 PA_STREAM_INTERPOLATE_TIMING);
  bool ok = pa_stream_connect_playback(playback_, "BlackHole_2ch", &play_attr, flags, nullptr,
                                       nullptr) >= 0 &&
            host_.wait_ready(playback_);
  host_.unlock();
  if (!ok) return false;

  // Must be set before the thread starts, or receive() could find it false and return at once.
  running_ = true;
  receiver_ = std::thread(&BareChain::receive, this);

  sender_.lock();
  pa_sample_spec mono{PA_SAMPLE_S16LE, 48000, 1};
  capture_ = pa_stream_new(sender_.context(), "bare capture", &mono, nullptr);
  pa_stream_set_state_callback(capture_, on_stream_state, sender_.loop());
  pa_stream_set_read_callback(capture_, on_read, this);
  pa_buffer_attr capture_attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 960};
  ok = pa_stream_connect_record(capture_, "FakeMic", &capture_attr, PA_STREAM_ADJUST_LATENCY) >=
           0 &&
       sender_.wait_ready(capture_);
  sender_.unlock();
  return ok;
}

void BareChain::stop() {
  // Capture goes first because on_read() uses tx_. The receiver is joined before playback is
  // detached because it writes to that stream, and without the host lock held because it takes
  // that lock itself.
  detach(sender_, capture_);
  running_ = false;
  if (receiver_.joinable()) receiver_.join();
  detach(host_, playback_);
  if (tx_ >= 0) close(tx_);
  if (rx_ >= 0) close(rx_);
  tx_ = rx_ = -1;
}

double BareChain::playback_latency_ms() {
  host_.lock();
  pa_usec_t usec = 0;
  int negative = 0;
  bool ok = playback_ && pa_stream_get_latency(playback_, &usec, &negative) == 0;
  host_.unlock();
  // A negative latency is reported as 0, since -1 is kept for "unknown".
  return ok ? (negative ? 0.0 : double(usec) / 1000.0) : -1.0;
}

void BareChain::on_read(pa_stream* s, size_t, void* p) {
  auto* self = static_cast<BareChain*>(p);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    // A null data pointer with a non-zero size is a hole in the recording: nothing is sent, but it
    // is still dropped. The 1920-byte limit matches the 960 samples receive() has room for; a
    // chunk of 2400 bytes goes out as 1920 and 480.
    for (size_t at = 0; data && at < bytes; at += 1920)  // one datagram per 10 ms at most
      send(self->tx_, static_cast<const uint8_t*>(data) + at, std::min<size_t>(1920, bytes - at),
           0);
    pa_stream_drop(s);
  }
}

void BareChain::on_underflow(pa_stream*, void* p) {
  static_cast<BareChain*>(p)->underruns_.fetch_add(1, std::memory_order_relaxed);
}

void BareChain::receive() {
  std::vector<int16_t> mono(960), stereo(1920);
  while (running_) {
    ssize_t n = recv(rx_, mono.data(), mono.size() * 2, 0);
    // Timeouts and errors both lead back to the running_ check.
    if (n <= 0) continue;
    size_t frames = size_t(n) / 2;
    for (size_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    host_.lock();
    pa_stream_write(playback_, stereo.data(), frames * 4, nullptr, 0, PA_SEEK_RELATIVE);
    host_.unlock();
  }
}

}  // namespace kw::bench
