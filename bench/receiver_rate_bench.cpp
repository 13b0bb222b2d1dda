// The Host receiver's sustained acceptance rate on loopback: the real receive
// thread on the audio port takes valid datagrams with rising sequence numbers as
// fast as one sender offers them; in the same run the same sender feeds a plain
// receive loop on another port. Prints datagrams per second for both, their ratio,
// and the receiver's rate as a multiple of real time (100 datagrams/s).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/receiver.h"
#include "loopback.h"
#include "median.h"
#include "platform/sim/sim_machine.h"
#include "sender/datagram.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = 500ms;
constexpr uint32_t kMaxDatagramsPerRun = 2'000'000;
constexpr int kRuns = 5;
// Datagrams in flight at most: well inside a default receive buffer, so none is
// dropped and every one sent is one taken.
constexpr uint32_t kWindow = 32;
constexpr auto kStallLimit = 500ms;
constexpr double kRealTimeRate = 100.0;  // one 10 ms frame per datagram

// What the receiving side has taken so far: the sequence number of its last datagram.
using Progress = std::function<uint32_t()>;

// Sends datagrams numbered from next_seq on, never more than kWindow ahead of what
// the receiver has taken, for kRunTime; returns the rate taken, none when the
// receiver stalls or reports a datagram that was not sent here.
std::optional<double> offer(int sock, const sockaddr_in& to, uint32_t& next_seq,
                            const Progress& taken) {
  kw::AudioDatagram datagram{};
  for (size_t i = kw::kAudioHeaderSize; i < datagram.size(); ++i) datagram[i] = uint8_t(i * 7);
  uint32_t first = next_seq;
  auto start = Clock::now();
  auto last_progress = start;
  uint32_t done = first - 1;
  while (next_seq - first < kMaxDatagramsPerRun && Clock::now() - start < kRunTime) {
    if (next_seq - 1 - done < kWindow) {
      kw::write_audio_header(datagram, next_seq);
      if (sendto(sock, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(datagram.size()))
        ++next_seq;
      continue;
    }
    uint32_t now_done = taken();
    // A sequence number this run never sent comes from another sender.
    if (uint32_t(now_done - (first - 1)) > next_seq - first) return std::nullopt;
    if (now_done != done) {
      done = now_done;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kStallLimit) {
      return std::nullopt;
    } else {
      std::this_thread::yield();
    }
  }
  // Count only what has been taken by the end.
  while (taken() != next_seq - 1) {
    if (Clock::now() - last_progress > kStallLimit) return std::nullopt;
    std::this_thread::yield();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return double(next_seq - first) / seconds;
}

// A plain loop on its own port: receive, check the size, note the sequence; the
// note sits under a mutex as the receiver's does, so polling costs both alike.
class PlainLoop {
 public:
  PlainLoop() {
    sock_ = kw::bench::bound_loopback_socket(SOCK_DGRAM, &port_);
    if (sock_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~PlainLoop() {
    running_ = false;
    if (thread_.joinable()) {
      shutdown(sock_, SHUT_RDWR);  // a waiting receive returns at once
      thread_.join();
    }
    if (sock_ >= 0) close(sock_);
  }
  bool ready() const { return thread_.joinable(); }
  uint16_t port() const { return port_; }
  uint32_t last_seq() {
    std::lock_guard lock(mutex_);
    return last_seq_;
  }

 private:
  void run() {
    uint8_t datagram[kw::kAudioDatagramSize];
    while (running_) {
      ssize_t n = recv(sock_, datagram, sizeof datagram, 0);
      if (n != ssize_t(kw::kAudioDatagramSize)) continue;
      std::lock_guard lock(mutex_);
      last_seq_ = kw::datagram_sequence(datagram);
    }
  }

  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  uint32_t last_seq_ = 0;
  std::thread thread_;
};

// The receiver binds with SO_REUSEADDR, which on Linux lets it share the port with
// another such socket (a running Host, an audio test) that would then take some
// of the datagrams or add its own. A bind without the option fails while any
// socket holds the port.
bool audio_port_free() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(kw::kAudioPort);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

uint32_t receiver_last_seq() {
  kw::MutexLock lock(kw::g_rx_lock);
  return kw::g_last_rx_seq;
}

// Offers single datagrams until the receiver thread has bound its port and taken one.
bool receiver_answers(int sock, const sockaddr_in& to, uint32_t& next_seq) {
  kw::AudioDatagram datagram{};
  for (int attempt = 0; attempt < 200; ++attempt) {
    kw::write_audio_header(datagram, next_seq);
    sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
    std::this_thread::sleep_for(10ms);
    if (receiver_last_seq() == next_seq) {
      ++next_seq;
      return true;
    }
    ++next_seq;
  }
  return false;
}

}  // namespace

int main() {
  if (!audio_port_free()) {
    std::fprintf(stderr,
                 "receiver_rate_bench: UDP port %u is in use; run this in a private network "
                 "namespace (bench/run_bench.sh does)\n",
                 unsigned(kw::kAudioPort));
    return 1;
  }
  kw::sim::SimMachine machine;  // the receive thread reads the platform clock
  machine.install();

  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in receiver_addr = kw::bench::loopback(kw::kAudioPort);
  kw::g_rx_running = true;
  kw::g_rx_tid = std::thread(kw::host_udp_thread, kw::kAudioPort);
  PlainLoop plain;

  int rc = 0;
  uint32_t receiver_seq = 1;
  uint32_t plain_seq = 1;
  std::vector<double> receiver_rates, plain_rates;
  if (sender < 0 || !plain.ready() || !receiver_answers(sender, receiver_addr, receiver_seq)) {
    std::fprintf(stderr, "receiver_rate_bench: the receiver did not start\n");
    rc = 1;
  }
  sockaddr_in plain_addr = kw::bench::loopback(plain.port());
  for (int i = 0; rc == 0 && i < kRuns; ++i) {
    auto received = offer(sender, receiver_addr, receiver_seq, receiver_last_seq);
    auto plain_received = offer(sender, plain_addr, plain_seq, [&] { return plain.last_seq(); });
    if (!received || !plain_received) {
      std::fprintf(stderr,
                   "receiver_rate_bench: datagrams went missing or came from another sender\n");
      rc = 1;
    } else {
      receiver_rates.push_back(*received);
      plain_rates.push_back(*plain_received);
    }
  }

  kw::g_rx_running = false;
  kw::AudioDatagram wake{};
  sendto(sender, wake.data(), wake.size(), 0, reinterpret_cast<const sockaddr*>(&receiver_addr),
         sizeof receiver_addr);
  kw::g_rx_tid.join();
  close(sender);
  if (rc != 0) return rc;

  double receiver_rate = kw::bench::median(receiver_rates);
  double plain_rate = kw::bench::median(plain_rates);
  std::printf("receiver_rate_bench: %zu-byte datagrams on loopback, window %u, median of %d "
              "runs of %lld ms\n",
              kw::kAudioDatagramSize, kWindow, kRuns,
              static_cast<long long>(std::chrono::milliseconds(kRunTime).count()));
  std::printf("host receiver (host_udp_thread):  %10.0f datagrams/s\n", receiver_rate);
  std::printf("plain receive loop (baseline):    %10.0f datagrams/s\n", plain_rate);
  std::printf("ratio receiver/plain: %.2f (one sender feeds both: near 1 means the receiver\n"
              " keeps pace with a plain loop at the rate that sender reaches)\n",
              receiver_rate / plain_rate);
  std::printf("receiver vs real time (100 datagrams/s): %.0fx (goal >= 100x)\n",
              receiver_rate / kRealTimeRate);
  return 0;
}
