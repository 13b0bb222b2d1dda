// End-to-end audio latency: clicks played into the Sender's fake microphone, heard
// at the Host's "BlackHole 2ch" monitor, two private PulseAudio daemons, UDP on
// loopback. Kestrowin's chain (the core's capture, receiver, jitter ring and
// playback on the PulseAudio backend) is measured beside a bare libpulse chain on
// the same daemons in the same run, in alternating rounds. Prints median and p95 of
// both and their difference; never fails on a figure.
//
// Each round runs the bare chain, Kestrowin's as in use (the Host's playback is set
// up before the Sender streams), and Kestrowin's after a start-up stall: the Host's
// playback starts only once the Sender has streamed for a second, so its jitter
// ring starts full (as when the device appears late or the sound server is slow to
// take the stream). That run is measured after it had time to settle, and the
// ring's depth while it settles is printed once a second.
//
//   audio_latency_bench [rounds] [clicks per round and chain]    (default 3 40)
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "audio_latency_bare_chain.h"
#include "audio_latency_probe.h"
#include "discovery/destination.h"
#include "host/receiver.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_output_queue.h"
#include "platform/linux/posix/posix_clock.h"
#include "sender/capture_queue.h"

namespace kw::bench {
namespace {

using namespace std::chrono_literals;

// Kestrowin on both machines: each side's core code runs with its own daemon's
// audio system installed (the core's globals are process-wide).
class KestrowinChain {
 public:
  KestrowinChain(const std::string& sender_server, const std::string& host_server)
      : sender_audio_(linux_platform::make_pulse_audio_system(sender_server)),
        host_audio_(linux_platform::make_pulse_audio_system(host_server)) {
    sender_.audio = sender_audio_.get();
    sender_.clock = &clock_;
    host_.audio = host_audio_.get();
    host_.clock = &clock_;
    g_tx_sock = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    set_destination_address(loopback);
  }
  ~KestrowinChain() {
    stop();
    platform::install({});
    close(g_tx_sock);
    g_tx_sock = -1;
  }
  // As in use: the Host's playback is set up (paused) before the Sender starts
  // streaming, and plays on after it stopped until its jitter ring ran dry; after
  // a stall, it is set up a second after the Sender's stream began. The receiver thread
  // starts last: no platform::install() while it runs (it reads the clock).
  bool start(bool stalled) {
    platform::install(host_);
    if (!stalled) {
      delegate_.attachHostAudioQueueIfAvailable();
      std::this_thread::sleep_for(300ms);
    }
    platform::install(sender_);
    delegate_.startSenderQueue();  // the default input: the fake microphone
    platform::install(host_);
    g_rx_running = true;
    g_rx_tid = std::thread(host_udp_thread, kAudioPort);
    if (stalled) {
      std::this_thread::sleep_for(1s);
      delegate_.attachHostAudioQueueIfAvailable();
    }
    return delegate_.hostOutputQueue && delegate_.senderQueue;
  }
  void stop() {
    delegate_.stopSenderQueue();
    std::this_thread::sleep_for(300ms);
    delegate_.stopHostReceiver();
  }

  // The playback stream's latency (ms, negative if unknown) and the ring's depth.
  double playback_latency_ms() {
    auto* queue = dynamic_cast<linux_platform::PulseOutputQueue*>(delegate_.hostOutputQueue.get());
    auto usec = queue ? queue->latency_usec() : std::nullopt;
    return usec ? double(*usec) / 1000.0 : -1.0;
  }
  static double ring_frames() {
    MutexLock lock(g_rx_lock);
    return double(g_buffered);
  }
  uint64_t underruns() {
    auto* queue = dynamic_cast<linux_platform::PulseOutputQueue*>(delegate_.hostOutputQueue.get());
    return queue ? queue->underruns() : 0;
  }
 private:
  std::unique_ptr<platform::AudioSystem> sender_audio_, host_audio_;
  linux_platform::PosixClock clock_;
  platform::Platform sender_, host_;
  KestrowinDelegate delegate_;
};

enum Run { kBare, kKestrowin, kStalled, kRuns };
constexpr const char* kRunNames[kRuns] = {"bare", "Kestrowin", "after a stall"};
constexpr auto kStallSettle = 8s;  // the ring drops one extra frame a second

struct Window {
  int chain;  // a Run
  int64_t first, last;  // emitted click samples belonging to this round
};

double percentile(std::vector<double> v, double p) {  // nearest rank
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t rank = size_t(std::ceil(p * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / double(v.size());
}

std::string script() { return KW_PULSE_SCRIPT; }

int run(int rounds, int clicks_per_round) {
  char dir_template[] = "/tmp/kw-audio-latency-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  std::string dir = dir_template;
  if (std::system(("'" + script() + "' start '" + dir + "' Sender Host >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "could not start the PulseAudio daemons\n");
    return 1;
  }
  std::string sender_server = "unix:" + dir + "/Sender/native";
  std::string host_server = "unix:" + dir + "/Host/native";
  int status = 0;
  {
    PulseLoop sender_loop(sender_server), host_loop(host_server);
    ClickDetector detector(host_loop, "BlackHole_2ch.monitor");
    ClickPlayer player(sender_loop, "MicFeed");
    BareChain bare(sender_server, host_server);
    KestrowinChain kestrowin(sender_server, host_server);
    if (!detector.ok() || !player.ok()) {
      std::fprintf(stderr, "could not attach the click player and detector\n");
      status = 1;
    }
    std::vector<Window> windows;
    for (int round = 0; round < rounds && status == 0; ++round) {
      for (int run = 0; run < kRuns && status == 0; ++run) {
        bool started = run == kBare ? bare.start() : kestrowin.start(run == kStalled);
        if (!started) {
          std::fprintf(stderr, "could not start the %s chain\n", kRunNames[run]);
          status = 1;
          break;
        }
        std::this_thread::sleep_for(1s);  // settle: the idle sinks wake up
        if (run == kStalled) {
          std::printf("  round %d %-14s  ring depth once a second:", round + 1, kRunNames[run]);
          for (auto t = 1s; t < kStallSettle; t += 1s) {
            std::printf(" %.0f", KestrowinChain::ring_frames());
            std::this_thread::sleep_for(1s);
          }
          std::printf("\n");
        }
        size_t before = player.clicks().size();
        std::vector<double> playback_ms, ring;
        uint64_t underruns_before = kestrowin.underruns();
        while (player.clicks().size() < before + size_t(clicks_per_round)) {
          std::this_thread::sleep_for(20ms);
          double ms = run == kBare ? bare.playback_latency_ms() : kestrowin.playback_latency_ms();
          if (ms >= 0) playback_ms.push_back(ms);
          if (run != kBare) ring.push_back(KestrowinChain::ring_frames());
        }
        std::printf("  round %d %-14s  playback stream latency median %5.1f ms", round + 1,
                    kRunNames[run], percentile(playback_ms, 0.5));
        if (run != kBare)
          std::printf(", jitter ring %.2f frames on average (%.0f at most), %llu underruns",
                      mean(ring), percentile(ring, 1.0),
                      static_cast<unsigned long long>(kestrowin.underruns() - underruns_before));
        std::printf("\n");
        auto emitted = player.clicks();
        windows.push_back({run, emitted[before].sample, emitted.back().sample});
        std::this_thread::sleep_for(500ms);  // the last click's way through
        run == kBare ? bare.stop() : kestrowin.stop();
        std::this_thread::sleep_for(300ms);
      }
    }
    if (status == 0) {
      // Latency of a click: its recording sample's capture time minus its playback
      // sample's play time; both clocks run at 48 kHz from one system clock.
      double offset = detector.origin() - player.origin();
      auto emitted = player.clicks();
      auto heard = detector.clicks();
      std::vector<double> latency[kRuns];
      int expected[kRuns] = {};
      for (const Window& w : windows)
        for (const Click& c : emitted)
          if (c.sample >= w.first && c.sample <= w.last) ++expected[w.chain];
      for (const Click& h : heard) {
        for (const Click& e : emitted) {
          double ms = (double(h.sample - e.sample) / 48000.0 + offset) * 1000.0;
          if (e.id != h.id || ms < -5.0 || ms > 1000.0) continue;
          for (const Window& w : windows)
            if (e.sample >= w.first && e.sample <= w.last) latency[w.chain].push_back(ms);
          break;
        }
      }
      // The clock estimate (offset) is common to every click, so the differences
      // between the chains are exact to a sample.
      const char* names[kRuns] = {"bare libpulse chain    ", "Kestrowin chain        ",
                                  "Kestrowin after a stall"};
      double median[kRuns], p95[kRuns];
      std::printf("End-to-end latency, fake microphone -> \"BlackHole 2ch\" monitor, "
                  "two PulseAudio daemons, UDP on loopback\n"
                  "  bare: 10 ms capture fragments sent at once, written to playback on arrival "
                  "(prebuf 10 ms)\n"
                  "  Kestrowin: 960-byte capture buffers, jitter ring (3-frame prefill), "
                  "playback target 20 ms\n"
                  "  after a stall: the Host's playback starts 1 s after the Sender's stream, "
                  "measured from %lld s on\n",
                  static_cast<long long>(std::chrono::seconds(kStallSettle).count()));
      for (int c = 0; c < kRuns; ++c) {
        median[c] = percentile(latency[c], 0.5);
        p95[c] = percentile(latency[c], 0.95);
        std::printf("  %s  clicks %3zu/%3d  median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f\n",
                    names[c], latency[c].size(), expected[c], median[c], p95[c],
                    percentile(latency[c], 0.0), percentile(latency[c], 1.0));
      }
      double diff = median[kKestrowin] - median[kBare];
      double diff_p95 = p95[kKestrowin] - p95[kBare];
      double stall = median[kStalled] - median[kKestrowin];
      std::printf("  difference           median %+6.1f ms (goal <= +35)  "
                  "p95 %+6.1f ms (goal <= +50)\n", diff, diff_p95);
      std::printf("  after a stall        median %+6.1f ms (goal <= +5)\n", stall);
      std::printf("  goals: median %s, p95 %s, after a stall %s\n", diff <= 35.0 ? "met" : "NOT met",
                  diff_p95 <= 50.0 ? "met" : "NOT met", stall <= 5.0 ? "met" : "NOT met");
      std::printf("  checks: left != right in %lld recorded frames, %lld unknown clicks\n",
                  static_cast<long long>(detector.unequal_frames()),
                  static_cast<long long>(detector.unknown_amplitudes()));
    }
  }
  std::system(("'" + script() + "' stop '" + dir + "' >/dev/null").c_str());
  std::system(("rm -rf '" + dir + "'").c_str());
  return status;
}

}  // namespace
}  // namespace kw::bench

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  int clicks = argc > 2 ? std::atoi(argv[2]) : 40;
  return kw::bench::run(std::max(rounds, 1), std::max(clicks, 5));
}
