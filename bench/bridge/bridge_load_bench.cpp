// The bridge server under load, in-process on loopback:
//  1. 200 honest clients at once, each doing status requests one after another
//     from an address of its own, against the real server and, in the same run,
//     against a bare accept-and-echo server: latency p50 / p99 / p99.9 / max and
//     their ratios.
//  2. A good status request while peers misbehave (dripping, stalled, 16 MiB
//     uploads held at their last byte, idle connections): its latency next to the
//     same request on the idle server, and the resident memory the attack adds.
//  3. Stopping the server while a client drips and a drop is half sent: how long
//     until every connection is let go, and whether a partial file stays.
// Prints figures only; exits 1 when a step could not be measured at all.
// Usage: bridge_load_bench [clients (200)] [requests per client (50)]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_peers.h"
#include "../loopback.h"
#include "../median.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "platform/sim/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kDefaultClients = 200;
constexpr int kDefaultRequests = 50;
constexpr auto kGoodRequestPatience = 120s;  // the old server could keep one waiting a minute
constexpr int kGoodRequests = 3;
constexpr auto kAttackSettle = 300ms;
constexpr auto kDripPeriod = 2s;
constexpr int kConnectBatch = 8;
constexpr auto kConnectPause = 10ms;
constexpr size_t kUploadBytes = 16'777'216;
constexpr auto kReleasePatience = 60s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using kw::test::Peers;

std::chrono::milliseconds until(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
}

// Loopback source addresses 127.0.<first + n / 250>.<1 + n % 250>, so that every
// simulated client has one of its own.
uint32_t source(int first_block, int n) {
  return kw::test::peer_address(uint8_t(first_block + n / 250), uint8_t(1 + n % 250));
}

// One status request from the address; its latency when a well-formed answer came.
std::optional<Clock::duration> status_exchange(uint32_t from, uint16_t port,
                                               Clock::duration patience) {
  auto start = Clock::now();
  int fd = kw::test::connect_from(from, port);
  if (fd < 0) return std::nullopt;
  auto request = kw::encode_bridge_header(kw::kBridgeOpStatus, 0, 0);
  std::optional<kw::test::Answer> answer;
  if (kw::test::send_all(fd, request.data(), request.size()))
    answer = kw::test::read_answer(fd, until(start + patience));
  auto took = Clock::now() - start;
  close(fd);
  if (!answer) return std::nullopt;
  return took;
}

// The baseline: one thread accepts, reads the 16-byte request, sends it back as
// the answer (a valid header of length 0) and closes.
class EchoServer {
 public:
  EchoServer() {
    listener_ = kw::bench::bound_loopback_socket(SOCK_STREAM, &port_);
    if (listener_ >= 0 && listen(listener_, SOMAXCONN) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stopping_ = true;
    if (thread_.joinable()) {
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    if (listener_ >= 0) close(listener_);
  }
  bool ready() const { return thread_.joinable(); }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      kw::set_socket_timeouts(fd, 4);
      kw::BridgeHeaderBytes request;
      if (kw::read_full_bytes(fd, request.data(), request.size()))
        kw::write_full_bytes(fd, request.data(), request.size());
      close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Latencies {
  std::vector<double> ms;
  int failed = 0;

  double percentile(double p) const {
    if (ms.empty()) return NAN;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    size_t rank = size_t(std::ceil(p / 100.0 * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
  }
};

// Every client starts at the same moment and does its requests one after another.
Latencies honest_load(uint16_t port, int clients, int requests) {
  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  Latencies all;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      {
        std::unique_lock wait(lock);
        go.wait(wait, [&] { return started; });
      }
      Latencies mine;
      for (int r = 0; r < requests; ++r) {
        auto took = status_exchange(source(1, c), port, 30s);
        if (took)
          mine.ms.push_back(ms(*took));
        else
          ++mine.failed;
      }
      std::lock_guard merge(lock);
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      all.failed += mine.failed;
    });
  }
  {
    std::lock_guard start(lock);
    started = true;
  }
  go.notify_all();
  for (auto& t : threads) t.join();
  return all;
}

// The resident set of this process in KiB (the server runs in it).
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Connects in small batches, as a patient attacker would: a burst larger than a
// short listen backlog loses handshakes, which would only delay the attack.
bool connect_in_batches(Peers& peers, int count) {
  for (int done = 0; done < count; done += kConnectBatch) {
    if (done > 0) std::this_thread::sleep_for(kConnectPause);
    if (!peers.connect(size_t(std::min(kConnectBatch, count - done)))) return false;
  }
  return true;
}

// Sends a drop header and all but the last byte of a 16 MiB image on every
// connection at once, a thread to each, and returns when every byte is handed to
// the kernel.
void upload_all_but_last_byte(const Peers& peers, const Bytes& image) {
  auto header = kw::encode_bridge_header(kw::kBridgeOpDropImage, 0, uint32_t(image.size()));
  std::vector<std::thread> senders;
  for (size_t i = 0; i < peers.size(); ++i)
    senders.emplace_back([fd = peers.fd(i), &header, &image] {
      kw::test::send_all(fd, header.data(), header.size()) &&
          kw::test::send_all(fd, image.data(), image.size() - 1);
    });
  for (auto& s : senders) s.join();
}

struct GoodRequest {
  double worst_ms = NAN;
  bool answered = false;
};

GoodRequest good_requests(uint16_t port) {
  GoodRequest result{0.0, true};
  for (int i = 0; i < kGoodRequests; ++i) {
    auto took = status_exchange(source(0, 0), port, kGoodRequestPatience);
    if (!took) return {NAN, false};
    result.worst_ms = std::max(result.worst_ms, ms(*took));
  }
  return result;
}

void print_load(const char* name, const Latencies& l) {
  std::printf("%-26s p50 %8.2f  p99 %8.2f  p99.9 %8.2f  max %8.2f ms  (%zu answered, %d failed)\n",
              name, l.percentile(50), l.percentile(99), l.percentile(99.9), l.percentile(100),
              l.ms.size(), l.failed);
}

// The bridge: the sim machine's main queue is served by a thread of its own.
class Bridge {
 public:
  explicit Bridge(const std::string& home) {
    machine_.workspace.desktop = home + "/Desktop";
    machine_.install();
    pump_ = std::thread([this] {
      while (pumping_) machine_.dispatch.drain_for(20ms);
    });
    start();
  }
  ~Bridge() {
    stop();
    pumping_ = false;
    pump_.join();
    kw::platform::install({});
  }
  void start() {
    port_ = kw::bench::free_tcp_port();
    kw::g_bridge_running = true;
    server_ = std::thread(kw::host_bridge_tcp_thread, &port_);
  }
  void stop() {
    kw::g_bridge_running = false;
    if (server_.joinable()) server_.join();
  }
  bool answers() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (status_exchange(source(0, 0), port_, 2s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint16_t port() const { return port_; }

 private:
  kw::sim::SimMachine machine_;
  std::atomic<bool> pumping_{true};
  std::thread pump_;
  uint16_t port_ = 0;
  std::thread server_;
};

size_t files_in(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) return 0;
  return size_t(std::distance(std::filesystem::directory_iterator(folder, error),
                              std::filesystem::directory_iterator()));
}

int run(const std::string& home, int clients, int requests) {
  Bridge bridge(home);
  EchoServer echo;
  if (!bridge.answers() || !echo.ready()) {
    std::fprintf(stderr, "bridge_load_bench: a server did not start\n");
    return 1;
  }

  // 1. Honest load; a short unmeasured round first for each.
  honest_load(echo.port(), clients, 2);
  honest_load(bridge.port(), clients, 2);
  Latencies echo_load = honest_load(echo.port(), clients, requests);
  Latencies bridge_load = honest_load(bridge.port(), clients, requests);
  std::printf(
      "bridge_load_bench: %d clients x %d status requests, each client from its own "
      "address\n",
      clients, requests);
  print_load("bare accept-and-echo:", echo_load);
  print_load("bridge server:", bridge_load);
  std::printf("ratio bridge/echo:         p50 %8.2f  p99 %8.2f  p99.9 %8.2f  max %8.2f\n",
              bridge_load.percentile(50) / echo_load.percentile(50),
              bridge_load.percentile(99) / echo_load.percentile(99),
              bridge_load.percentile(99.9) / echo_load.percentile(99.9),
              bridge_load.percentile(100) / echo_load.percentile(100));

  // 2. A good request while peers misbehave.
  GoodRequest idle = good_requests(bridge.port());
  std::printf("\ngood status request (worst of %d) on the idle bridge: %.2f ms\n", kGoodRequests,
              idle.worst_ms);
  Bytes image(kUploadBytes, 0x5A);
  struct Scenario {
    const char* name;
    int connections;
    std::function<void(Peers&)> behave;
  };
  const Scenario scenarios[] = {
      {"64 clients dripping a byte every 2 s", 64, [](Peers& p) { p.drip(kDripPeriod); }},
      {"120 stalled connections (5 bytes sent)", 120,
       [](Peers& p) {
         auto header = kw::encode_bridge_header(kw::kBridgeOpStatus, 0, 0);
         p.send_each(header.data(), 5);
       }},
      {"64 x 16 MiB drops held at the last byte", 64,
       [&image](Peers& p) { upload_all_but_last_byte(p, image); }},
      {"1,100 idle connections", 1100, [](Peers&) {}},
  };
  uint8_t block = 10;
  for (const auto& s : scenarios) {
    long rss_before = rss_kib();
    Peers attack(bridge.port(), block);
    block += 10;
    if (!connect_in_batches(attack, s.connections)) {
      std::printf("%-42s could not open its connections\n", s.name);
      continue;
    }
    s.behave(attack);
    std::this_thread::sleep_for(kAttackSettle);
    long rss_growth = rss_kib() - rss_before;
    GoodRequest good = good_requests(bridge.port());
    if (good.answered)
      std::printf("%-42s good request %9.2f ms (%.0fx idle), RSS +%.0f MiB\n", s.name,
                  good.worst_ms, good.worst_ms / idle.worst_ms, double(rss_growth) / 1024.0);
    else
      std::printf("%-42s good request not answered within %lld s, RSS +%.0f MiB\n", s.name,
                  static_cast<long long>(kGoodRequestPatience.count()),
                  double(rss_growth) / 1024.0);
    attack.leave();
    // The old server handles a closed connection on a busy pool: let it catch up.
    if (!bridge.answers()) std::this_thread::sleep_for(5s);
  }

  // 3. Stopping with a dripping client and a half-sent drop.
  Peers dripper(bridge.port(), 200), dropper(bridge.port(), 201);
  if (!dripper.connect(1) || !dropper.connect(1)) {
    std::fprintf(stderr, "bridge_load_bench: could not connect for the stop\n");
    return 1;
  }
  dripper.drip(kDripPeriod);
  auto header = kw::encode_bridge_header(kw::kBridgeOpDropImage, 0, uint32_t(image.size()));
  dropper.send_each(header.data(), header.size());
  dropper.send_each(image.data(), 1 << 20);
  std::this_thread::sleep_for(kAttackSettle);
  auto stop_start = Clock::now();
  bridge.stop();
  auto joined = Clock::now() - stop_start;
  const auto release_end = stop_start + kReleasePatience;
  bool let_go = kw::test::closed_by_server(dripper.fd(0), until(release_end)) &&
                kw::test::closed_by_server(dropper.fd(0), until(release_end));
  auto released = Clock::now() - stop_start;
  std::filesystem::path drops = home + "/Desktop/Kestrowin Drops";
  std::printf("\nstop with a dripping client and a half-sent drop: thread joined in %.0f ms, ",
              ms(joined));
  if (let_go)
    std::printf("every connection let go after %.0f ms", ms(released));
  else
    std::printf("connections still held after %lld s",
                static_cast<long long>(kReleasePatience.count()));
  std::printf(", %zu file(s) left in the drops folder\n", files_in(drops));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : kDefaultClients;
  int requests = argc > 2 ? std::atoi(argv[2]) : kDefaultRequests;
  // The attacks hold more than a thousand connections, each with two descriptors here.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string home = (std::filesystem::temp_directory_path() / "kw-load-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) {
    std::perror("bridge_load_bench: mkdtemp");
    return 1;
  }
  int rc = run(home, clients, requests);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return rc;
}
