// The baseline of the latency benchmark: the least a capture -> UDP -> playback
// chain on plain libpulse needs, on the same daemons. Capture from the fake
// microphone with 10 ms fragments; every captured chunk goes out at once as one UDP
// datagram of raw mono samples; the receiver writes each datagram, doubled to
// stereo, into a playback stream on "BlackHole 2ch" as soon as it arrives (target
// length 30 ms, playback starts with 10 ms). No jitter buffer, no fixed block size.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "audio_latency_probe.h"

namespace kw::bench {

class BareChain {
 public:
  BareChain(const std::string& sender_server, const std::string& host_server);
  ~BareChain();
  bool start();
  void stop();
  // The playback stream's latency (its buffer and the sink's), ms; negative if unknown.
  double playback_latency_ms();
  // How often the server ran out of data while playing, over every start.
  uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

 private:
  static void on_read(pa_stream* s, size_t bytes, void* self);
  static void on_underflow(pa_stream* s, void* self);
  void receive();

  PulseLoop sender_, host_;
  pa_stream* capture_ = nullptr;
  pa_stream* playback_ = nullptr;
  int tx_ = -1, rx_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> underruns_{0};
  std::thread receiver_;
};

}  // namespace kw::bench
