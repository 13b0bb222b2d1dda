// Drops a 16 MiB image through the real bridge server on loopback (file written
// into the drops folder of a scratch home, image put on the clipboard through the
// main queue) and, in the same run, sends the same bytes to a trivial sink that
// writes them to a file in the same folder. Prints both throughputs, their ratio
// and the server's peak memory growth per request.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/client.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "../loopback.h"
#include "../median.h"
#include "platform/sim/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kw::bench::loopback;

constexpr size_t kImageBytes = 16'777'216;
constexpr double kImageMiB = double(kImageBytes) / (1024.0 * 1024.0);
constexpr int kTimedRuns = 11;
constexpr int kMemoryRuns = 3;
constexpr int kSocketTimeoutSeconds = 10;
constexpr size_t kSinkChunk = 256 * 1024;
// malloc's threshold for mapping a block by itself: low while memory is measured;
// for timing, glibc's state after the program's first drop (its dynamic threshold
// raised past the 16 MiB block, the trim threshold twice that), which keeps such
// blocks in the arenas between requests.
constexpr int kMappedBlockSize = 1024 * 1024;
constexpr int kSettledMapThreshold = 32 * 1024 * 1024;
constexpr int kSettledTrimThreshold = 2 * kSettledMapThreshold;
constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::vector<uint8_t> make_image() {
  std::vector<uint8_t> image(kImageBytes);
  std::mt19937_64 random(20240611);
  for (size_t i = 0; i + 8 <= image.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(image.data() + i, &word, 8);
  }
  std::memcpy(image.data(), kPngSignature, sizeof kPngSignature);
  return image;
}

// One field of /proc/self/status in KiB; none when it is missing.
std::optional<long> status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// The growth of the process's resident high-water mark (VmHWM) over one step;
// the mark is first brought down to the current size ("5" to clear_refs) and
// taken as the base.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    if (clear) base_ = status_kib("VmHWM");
  }
  std::optional<double> mib() const {
    auto peak = status_kib("VmHWM");
    if (!base_ || !peak) return std::nullopt;
    return double(*peak - *base_) / 1024.0;
  }

 private:
  std::optional<long> base_;
};

// The sink: takes one connection at a time, streams everything it receives into
// a new file in the folder until the peer shuts its side, then answers one byte.
class FileSink {
 public:
  explicit FileSink(std::string folder) : folder_(std::move(folder)) {
    listener_ = kw::bench::bound_loopback_socket(SOCK_STREAM, &port_);
    if (listener_ >= 0 && listen(listener_, 1) == 0) thread_ = std::thread([this] { serve(); });
  }
  ~FileSink() {
    stopping_ = true;
    if (thread_.joinable()) {
      shutdown(listener_, SHUT_RDWR);  // a waiting accept returns at once
      thread_.join();
    }
    if (listener_ >= 0) close(listener_);
  }
  bool ready() const { return thread_.joinable(); }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<uint8_t> chunk(kSinkChunk);
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      kw::set_socket_timeouts(fd, kSocketTimeoutSeconds);
      std::string path = folder_ + "/sink-XXXXXX";
      int file = mkstemp(path.data());
      bool ok = file >= 0;
      for (;;) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        ok = ok && write(file, chunk.data(), size_t(n)) == n;
      }
      ok = file >= 0 && close(file) == 0 && ok;
      uint8_t answer = ok ? 1 : 0;
      kw::write_full_bytes(fd, &answer, 1);
      if (file >= 0) unlink(path.c_str());
      close(fd);
    }
  }

  std::string folder_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::optional<double> drop_through_sink(uint16_t port, std::span<const uint8_t> image) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  kw::set_socket_timeouts(fd, kSocketTimeoutSeconds);
  auto start = Clock::now();
  uint8_t answer = 0;
  bool ok = kw::bench::connect_loopback(fd, port) &&
            kw::write_full_bytes(fd, image.data(), image.size()) && shutdown(fd, SHUT_WR) == 0 &&
            kw::read_full_bytes(fd, &answer, 1) && answer == 1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Wait for the sink to close, so its clean-up stays out of the next run.
  uint8_t rest;
  while (ok && recv(fd, &rest, 1, 0) > 0) {
  }
  close(fd);
  if (!ok) return std::nullopt;
  return seconds;
}

std::optional<double> drop_through_bridge(uint16_t port, std::span<const uint8_t> image) {
  uint8_t status = kw::kBridgeStatusFailed;
  auto start = Clock::now();
  auto path = kw::bridge_exchange_with_addr(loopback(port), port, kw::kBridgeOpDropImage, image,
                                            &status);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!path || status != kw::kBridgeStatusOk) return std::nullopt;
  std::filesystem::path file(std::string(path->begin(), path->end()));
  std::error_code error;
  bool complete = std::filesystem::file_size(file, error) == kImageBytes;
  std::filesystem::remove(file, error);
  if (!complete) return std::nullopt;
  return seconds;
}

bool bridge_answers(uint16_t port) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    uint8_t status = kw::kBridgeStatusFailed;
    if (kw::bridge_exchange_with_addr(loopback(port), port, kw::kBridgeOpStatus, {}, &status) &&
        status == kw::kBridgeStatusOk)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One way of delivering the image, and what was measured of it.
struct Route {
  const char* name;
  std::function<std::optional<double>()> drop;  // seconds; none when it failed
  std::vector<double> mib_per_s = {};
  std::vector<double> peak_mib = {};
  bool peak_known = true;
};

// Memory first: while malloc maps every large block for its use alone and unmaps
// it when freed, a request's pages are its own (not memory kept from an earlier
// run) and the kernel raises the high-water mark as it unmaps. Then timing, with
// malloc as the running program has it after its first drop; one unmeasured
// round, then the routes alternate so drift hits both alike. Every drop starts
// with an empty clipboard.
bool measure(std::vector<Route>& routes, kw::sim::SimMachine& machine) {
  for (int round = 0; round < kMemoryRuns; ++round) {
    for (auto& route : routes) {
      machine.pasteboard.clear_contents();
      PeakGrowth peak;
      if (!route.drop()) return false;
      auto growth = peak.mib();
      if (growth) route.peak_mib.push_back(*growth);
      route.peak_known = route.peak_known && growth;
    }
  }
  mallopt(M_MMAP_THRESHOLD, kSettledMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kSettledTrimThreshold);
  for (int round = 0; round <= kTimedRuns; ++round) {
    for (auto& route : routes) {
      machine.pasteboard.clear_contents();
      auto seconds = route.drop();
      if (!seconds) return false;
      if (round > 0) route.mib_per_s.push_back(kImageMiB / *seconds);
    }
  }
  return true;
}

void print(const Route& bridge, const Route& raw) {
  double bridge_rate = kw::bench::median(bridge.mib_per_s);
  double raw_rate = kw::bench::median(raw.mib_per_s);
  std::printf("bridge_drop_bench: %zu-byte image, median of %d timed and %d memory runs\n",
              kImageBytes, kTimedRuns, kMemoryRuns);
  for (const Route* route : {&bridge, &raw})
    std::printf("%-38s %8.1f MiB/s\n", route->name, kw::bench::median(route->mib_per_s));
  std::printf("throughput ratio bridge/raw: %.2f (goal >= 0.90)\n", bridge_rate / raw_rate);
  for (const Route* route : {&bridge, &raw}) {
    if (!route->peak_known) {
      std::printf("peak RSS growth, %s not measurable here\n", route->name);
      continue;
    }
    double mib = kw::bench::median(route->peak_mib);
    std::printf("peak RSS growth, %-38s %5.1f MiB (%.2fx payload)\n", route->name, mib,
                mib / kImageMiB);
  }
  std::printf("(memory goal: bridge <= about 2x payload; its figure includes the clipboard's\n"
              " own copy of the image, which the clipboard keeps after the request)\n");
}

int run(const std::string& home) {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockSize);
  kw::sim::SimMachine machine;
  machine.workspace.desktop = home + "/Desktop";
  machine.install();
  std::string folder = home + "/Desktop/Kestrowin Drops";
  std::filesystem::create_directories(folder);

  std::atomic<bool> pumping{true};
  std::thread main_queue([&] {
    while (pumping) machine.dispatch.drain_for(50ms);
  });

  uint16_t bridge_port = kw::bench::free_tcp_port();
  kw::g_bridge_running = true;
  std::thread server(kw::host_bridge_tcp_thread, &bridge_port);
  FileSink sink(folder);
  std::vector<uint8_t> image = make_image();

  std::vector<Route> routes = {
      {"bridge drop (op 4, file + clipboard):",
       [&] { return drop_through_bridge(bridge_port, image); }},
      {"raw TCP to file sink (baseline):", [&] { return drop_through_sink(sink.port(), image); }},
  };
  int rc = 0;
  if (!bridge_answers(bridge_port) || !sink.ready()) {
    std::fprintf(stderr, "bridge_drop_bench: the bridge or the sink did not start\n");
    rc = 1;
  } else if (!measure(routes, machine)) {
    std::fprintf(stderr, "bridge_drop_bench: a drop failed\n");
    rc = 1;
  }

  kw::g_bridge_running = false;
  server.join();
  pumping = false;
  main_queue.join();
  if (rc == 0) print(routes[0], routes[1]);
  return rc;
}

}  // namespace

int main() {
  std::string home = (std::filesystem::temp_directory_path() / "kw-drop-bench-XXXXXX").string();
  if (!mkdtemp(home.data())) {
    std::perror("bridge_drop_bench: mkdtemp");
    return 1;
  }
  int rc = run(home);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return rc;
}
