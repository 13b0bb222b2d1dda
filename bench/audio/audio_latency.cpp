// End-to-end audio latency: clicks played into the Sender's fake microphone, heard
// at the Host's "BlackHole 2ch" monitor, two private sound servers (PulseAudio, or
// PipeWire with pipewire-pulse when KW_SOUND_SERVER=pipewire), UDP on loopback.
// Kestrowin's chain (the core's capture, receiver, jitter ring and playback on the
// libpulse backend) is measured beside a bare libpulse chain on the same servers in
// the same run, in alternating rounds. Prints median and p95 of
// both and their difference; never fails on a figure.
//
// Each round runs the bare chain and Kestrowin's as in use (the Host's playback is
// set up, paused, before the Sender streams: its first clicks measure that cold
// start, the later ones the awake sink), first on an idle machine, then with every
// core loaded (busy processes, two per core unless told). The first round also
// runs Kestrowin's after a start-up stall: the Host's playback starts only once the
// Sender has streamed for a second, so its jitter ring starts full (as when the
// device appears late or the sound server is slow to take the stream). That run is
// measured after it had time to settle, and the ring's depth while it settles is
// printed once a second. Every run counts the silences the server inserted into the
// Host's playback stream (its underruns).
//
//   audio_latency_bench [rounds] [clicks per round and run] [busy processes per core]
//   (default 3 40 2)
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "audio_latency_bare_chain.h"
#include "audio_latency_load.h"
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
  // The longest wait for the Host's sound server to ask for data since the last call.
  double longest_request_gap_ms() {
    auto* queue = dynamic_cast<linux_platform::PulseOutputQueue*>(delegate_.hostOutputQueue.get());
    return queue ? double(queue->take_longest_request_gap_usec()) / 1000.0 : 0.0;
  }
 private:
  std::unique_ptr<platform::AudioSystem> sender_audio_, host_audio_;
  linux_platform::PosixClock clock_;
  platform::Platform sender_, host_;
  KestrowinDelegate delegate_;
};

// What a click's latency counts towards. A Kestrowin run starts cold (the Host's
// playback paused, its stream closed, when the Sender begins) and its clicks of
// the first kColdWindow measure that start; the later ones measure the awake sink.
enum Series { kBareIdle, kBareLoaded, kColdIdle, kAwakeIdle, kColdLoaded, kAwakeLoaded,
              kStalled, kSeries };
constexpr const char* kSeriesNames[kSeries] = {
    "bare libpulse chain, idle    ", "bare libpulse chain, loaded  ",
    "Kestrowin cold start, idle   ", "Kestrowin awake sink, idle   ",
    "Kestrowin cold start, loaded ", "Kestrowin awake sink, loaded ",
    "Kestrowin after a stall, idle"};
enum Chain { kBare, kKestrowin, kAfterStall };
constexpr const char* kChainNames[] = {"bare", "Kestrowin", "after a stall"};
constexpr auto kColdWindow = 1500ms;
constexpr auto kStallSettle = 8s;  // the ring drops one extra frame a second

struct Window {
  int series;
  int64_t first, last;  // emitted click samples belonging to it
};

// Underruns of one chain in one condition, and the time it played.
struct Silences {
  uint64_t underruns = 0;
  double seconds = 0;
  double per_minute() const { return seconds > 0 ? 60.0 * double(underruns) / seconds : 0.0; }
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

bool on_pipewire() {
  const char* server = std::getenv("KW_SOUND_SERVER");
  return server && std::string(server) == "pipewire";
}
const char* server_name() { return on_pipewire() ? "PipeWire" : "PulseAudio"; }
std::string script() { return on_pipewire() ? KW_PIPEWIRE_SCRIPT : KW_PULSE_SCRIPT; }

const char* met(bool goal) { return goal ? "met" : "NOT met"; }

int run(int rounds, int clicks_per_round, int busy_per_core) {
  char dir_template[] = "/tmp/kw-audio-latency-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  std::string dir = dir_template;
  if (std::system(("'" + script() + "' start '" + dir + "' Sender Host >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "could not start the %s servers\n", server_name());
    return 1;
  }
  std::string sender_server = "unix:" + dir + "/Sender/native";
  std::string host_server = "unix:" + dir + "/Host/native";
  int status = 0;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  {
    // The measuring ends are kept out of the load's way where the system allows it.
    PulseLoop sender_loop(sender_server), host_loop(host_server);
    sender_loop.make_realtime();
    host_loop.make_realtime();
    ClickDetector detector(host_loop, "BlackHole_2ch.monitor");
    ClickPlayer player(sender_loop, "MicFeed");
    BareChain bare(sender_server, host_server);
    KestrowinChain kestrowin(sender_server, host_server);
    if (!detector.ok() || !player.ok()) {
      std::fprintf(stderr, "could not attach the click player and detector\n");
      status = 1;
    }
    std::vector<Window> windows;
    Silences silences[2][2];  // [chain][loaded]
    struct Step {
      Chain chain;
      bool loaded;
    };
    // The stall's settling is long: its run comes in the first round only.
    std::vector<Step> steps = {{kBare, false}, {kKestrowin, false}, {kAfterStall, false},
                               {kBare, true},  {kKestrowin, true}};
    for (int round = 0; round < rounds && status == 0; ++round) {
      std::unique_ptr<BusyProcesses> load;
      for (const Step& step : steps) {
        if (status != 0) break;
        if (step.chain == kAfterStall && round > 0) continue;
        if (step.loaded && !load) load = std::make_unique<BusyProcesses>(busy_per_core);
        const bool is_bare = step.chain == kBare;
        const auto started_at = std::chrono::steady_clock::now();
        const uint64_t underruns_before = is_bare ? bare.underruns() : kestrowin.underruns();
        bool started = is_bare ? bare.start() : kestrowin.start(step.chain == kAfterStall);
        if (!started) {
          std::fprintf(stderr, "could not start the %s chain\n", kChainNames[step.chain]);
          status = 1;
          break;
        }
        size_t before = player.clicks().size();
        if (step.chain == kKestrowin) {
          std::this_thread::sleep_for(kColdWindow);
          auto emitted = player.clicks();
          if (emitted.size() > before)
            windows.push_back({step.loaded ? kColdLoaded : kColdIdle, emitted[before].sample,
                               emitted.back().sample});
        } else {
          std::this_thread::sleep_for(1s);  // settle: the idle sinks wake up
        }
        if (step.chain == kAfterStall) {
          std::printf("  round %d %-14s  ring depth once a second:", round + 1,
                      kChainNames[step.chain]);
          for (auto t = 1s; t < kStallSettle; t += 1s) {
            std::printf(" %.0f", KestrowinChain::ring_frames());
            std::this_thread::sleep_for(1s);
          }
          std::printf("\n");
        }
        before = player.clicks().size();
        std::vector<double> playback_ms, ring;
        while (player.clicks().size() < before + size_t(clicks_per_round)) {
          std::this_thread::sleep_for(20ms);
          double ms = is_bare ? bare.playback_latency_ms() : kestrowin.playback_latency_ms();
          if (ms >= 0) playback_ms.push_back(ms);
          if (!is_bare) ring.push_back(KestrowinChain::ring_frames());
        }
        std::this_thread::sleep_for(500ms);  // the last click's way through
        uint64_t underruns = (is_bare ? bare.underruns() : kestrowin.underruns()) - underruns_before;
        double longest_gap = is_bare ? 0.0 : kestrowin.longest_request_gap_ms();
        std::printf("  round %d %-14s %-6s  playback stream latency median %5.1f ms", round + 1,
                    kChainNames[step.chain], step.loaded ? "loaded" : "idle",
                    percentile(playback_ms, 0.5));
        if (!is_bare)
          std::printf(", jitter ring %.2f frames on average (%.0f at most), server's requests "
                      "%.0f ms apart at most", mean(ring), percentile(ring, 1.0), longest_gap);
        std::printf(", %llu underruns\n", static_cast<unsigned long long>(underruns));
        if (step.chain != kAfterStall) {
          Silences& s = silences[is_bare ? 0 : 1][step.loaded];
          s.underruns += underruns;
          s.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at)
                           .count();
        }
        auto emitted = player.clicks();
        int series = step.chain == kAfterStall ? kStalled
                     : is_bare                  ? (step.loaded ? kBareLoaded : kBareIdle)
                                                : (step.loaded ? kAwakeLoaded : kAwakeIdle);
        windows.push_back({series, emitted[before].sample, emitted.back().sample});
        is_bare ? bare.stop() : kestrowin.stop();
        std::this_thread::sleep_for(300ms);
      }
    }
    if (status == 0) {
      // Latency of a click: its recording sample's capture time minus its playback
      // sample's play time; both clocks run at 48 kHz from one system clock.
      double offset = detector.origin() - player.origin();
      auto emitted = player.clicks();
      auto heard = detector.clicks();
      std::vector<double> latency[kSeries];
      int expected[kSeries] = {};
      for (const Window& w : windows)
        for (const Click& c : emitted)
          if (c.sample >= w.first && c.sample <= w.last) ++expected[w.series];
      for (const Click& h : heard) {
        for (const Click& e : emitted) {
          double ms = (double(h.sample - e.sample) / 48000.0 + offset) * 1000.0;
          if (e.id != h.id || ms < -5.0 || ms > 1000.0) continue;
          for (const Window& w : windows)
            if (e.sample >= w.first && e.sample <= w.last) latency[w.series].push_back(ms);
          break;
        }
      }
      // The clock estimate (offset) is common to every click, so the differences
      // between the chains are exact to a sample.
      double median[kSeries], p95[kSeries];
      std::printf("End-to-end latency on %s, fake microphone -> \"BlackHole 2ch\" monitor, "
                  "two private servers, UDP on loopback\n"
                  "  bare: 10 ms capture fragments sent at once, written to playback on arrival "
                  "(prebuf 10 ms)\n"
                  "  Kestrowin: 960-byte capture buffers, jitter ring (3-frame prefill), "
                  "playback target 20 ms\n"
                  "  cold start: clicks of the first %lld ms after the Sender began, the Host's "
                  "playback paused until then; awake sink: the later ones\n"
                  "  loaded: %ld busy processes (%d per core); after a stall: the Host's playback "
                  "starts 1 s after the Sender's stream, measured from %lld s on\n",
                  server_name(), static_cast<long long>(kColdWindow.count()),
                  busy_per_core * cores,
                  busy_per_core, static_cast<long long>(std::chrono::seconds(kStallSettle).count()));
      for (int c = 0; c < kSeries; ++c) {
        median[c] = percentile(latency[c], 0.5);
        p95[c] = percentile(latency[c], 0.95);
        std::printf("  %s  clicks %3zu/%3d  median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f\n",
                    kSeriesNames[c], latency[c].size(), expected[c], median[c], p95[c],
                    percentile(latency[c], 0.0), percentile(latency[c], 1.0));
      }
      double diff = median[kAwakeIdle] - median[kBareIdle];
      double diff_p95 = p95[kAwakeIdle] - p95[kBareIdle];
      double stall = median[kStalled] - median[kAwakeIdle];
      double cold[2] = {median[kColdIdle] - median[kAwakeIdle],
                        median[kColdLoaded] - median[kAwakeLoaded]};
      std::printf("  awake - bare, idle     median %+6.1f ms (goal <= +35)  "
                  "p95 %+6.1f ms (goal <= +50)\n", diff, diff_p95);
      std::printf("  cold - awake, idle     median %+6.1f ms (goal <= +5, both <= 50 ms)\n", cold[0]);
      std::printf("  cold - awake, loaded   median %+6.1f ms\n", cold[1]);
      std::printf("  after a stall - awake  median %+6.1f ms (goal <= +5)\n", stall);
      std::printf("  server-inserted silences (underruns) per minute:  idle: bare %.2f, "
                  "Kestrowin %.2f;  loaded: bare %.2f, Kestrowin %.2f (goal 0; %llu in %.0f s)\n",
                  silences[0][0].per_minute(), silences[1][0].per_minute(),
                  silences[0][1].per_minute(), silences[1][1].per_minute(),
                  static_cast<unsigned long long>(silences[1][1].underruns),
                  silences[1][1].seconds);
      bool cold_goal = cold[0] <= 5.0 && median[kColdIdle] <= 50.0 && median[kAwakeIdle] <= 50.0;
      std::printf("  goals: median %s, p95 %s, cold start %s, after a stall %s, "
                  "no silence under load %s\n",
                  met(diff <= 35.0), met(diff_p95 <= 50.0), met(cold_goal), met(stall <= 5.0),
                  met(silences[1][1].underruns == 0));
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
  int busy_per_core = argc > 3 ? std::atoi(argv[3]) : 2;
  return kw::bench::run(std::max(rounds, 1), std::max(clicks, 5), std::max(busy_per_core, 1));
}
