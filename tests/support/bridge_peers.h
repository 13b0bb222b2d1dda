// Peers of the bridge server on loopback, as the hostile-peer tests and the load
// benchmark drive them: connections from addresses of their own in 127/8 (all of
// it reaches this machine), requests sent whole, a byte at a time or all but their
// last byte, and answers and closed connections as a peer sees them.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/protocol.h"

namespace kw::test {

// Misbehaving connections from one address: few enough that the server's cap per
// address is not what keeps them out.
constexpr size_t kPeersPerAddress = 16;

// 127.0.<block>.<n>, n from 1, in network byte order: one simulated machine each.
inline uint32_t peer_address(uint8_t block, uint8_t n) {
  return htonl((127u << 24) | (uint32_t(block) << 8) | n);
}

// A blocking TCP socket connected from the address to the port on 127.0.0.1; -1
// on failure.
inline int connect_from(uint32_t from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{}, to{};
  source.sin_family = to.sin_family = AF_INET;
  source.sin_addr.s_addr = from;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Whether the server has closed the connection (end of stream or reset), waiting
// at most `wait`; bytes that arrive meanwhile are read and dropped.
inline bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return false;
    uint8_t sink[4096];
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

struct Answer {
  uint8_t op = 0, status = 0;
  std::string payload;
};

// The whole answer on the connection, when a well-formed one comes within the bound.
inline std::optional<Answer> read_answer(int fd, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    all.append(chunk, size_t(n));
  }
  if (all.size() < kBridgeHeaderSize) return std::nullopt;
  BridgeHeaderBytes header;
  std::copy_n(all.begin(), header.size(), header.begin());
  auto decoded = decode_bridge_header(header);
  if (!decoded || decoded->length != all.size() - kBridgeHeaderSize) return std::nullopt;
  return Answer{header[8], header[9], all.substr(kBridgeHeaderSize)};
}

// A whole request: its header, then the payload.
inline std::vector<uint8_t> bridge_request(uint8_t op, const std::vector<uint8_t>& payload) {
  auto header = encode_bridge_header(op, 0, uint32_t(payload.size()));
  std::vector<uint8_t> all(header.size() + payload.size());
  std::copy(header.begin(), header.end(), all.begin());
  std::copy(payload.begin(), payload.end(), all.begin() + std::ptrdiff_t(header.size()));
  return all;
}

// One exchange from the address, answered within the bound.
inline std::optional<Answer> exchange_from(uint32_t from, uint16_t port,
                                           const std::vector<uint8_t>& bytes,
                                           std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  int fd = connect_from(from, port);
  if (fd < 0) return std::nullopt;
  std::optional<Answer> answer;
  if (send_all(fd, bytes.data(), bytes.size()))
    answer = read_answer(fd, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now()));
  close(fd);
  return answer;
}

// Misbehaving peers: connections from a block of addresses of their own,
// kPeersPerAddress to an address. One thread drives them; the thread of drip()
// only sends, on connections that stay open until leave() has joined it.
class Peers {
 public:
  Peers(uint16_t port, uint8_t block) : port_(port), block_(block) {}
  ~Peers() { leave(); }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  bool connect(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int fd =
          connect_from(peer_address(block_, uint8_t(1 + fds_.size() / kPeersPerAddress)), port_);
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    return true;
  }
  void send_each(const uint8_t* data, size_t size) {
    for (int fd : fds_) send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // One more byte of a valid header on every connection each period.
  void drip(std::chrono::milliseconds period) {
    dripper_ = std::thread([this, period] {
      auto header = encode_bridge_header(kBridgeOpStatus, 0, 0);
      for (uint8_t byte : header) {
        send_each(&byte, 1);
        std::unique_lock wait(lock_);
        if (stop_.wait_for(wait, period, [this] { return leaving_; })) return;
      }
    });
  }
  // A request announcing the whole payload, and all of it but the last byte, on
  // every connection; returns when every byte is with the kernel (or refused). A
  // piece to each connection in turn: they all move along together, so none
  // stalls past its deadline while the others catch up, however slow the machine.
  void send_all_but_last_byte(uint8_t op, const std::vector<uint8_t>& payload) {
    constexpr size_t kPiece = 256 * 1024;
    auto header = encode_bridge_header(op, 0, uint32_t(payload.size()));
    const size_t total = header.size() + payload.size() - 1;
    std::vector<size_t> sent(fds_.size(), 0);
    for (bool pending = true; pending;) {
      pending = false;
      bool moved = false;
      std::vector<pollfd> waiting;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (sent[i] == total) continue;
        bool in_header = sent[i] < header.size();
        const uint8_t* from =
            in_header ? header.data() + sent[i] : payload.data() + (sent[i] - header.size());
        size_t size = in_header ? header.size() - sent[i] : std::min(kPiece, total - sent[i]);
        ssize_t n = send(fds_[i], from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent[i] += size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent[i] = total;  // closed by the server
        if (n < 0 && errno == EAGAIN) waiting.push_back({fds_[i], POLLOUT, 0});
        moved = moved || n > 0;
        pending = pending || sent[i] < total;
      }
      if (pending && !moved) poll(waiting.data(), waiting.size(), 1000);
    }
  }
  // How many connections the server has closed by now.
  size_t closed() {
    size_t count = 0;
    for (int fd : fds_) count += closed_by_server(fd, std::chrono::milliseconds(0)) ? 1 : 0;
    return count;
  }
  size_t size() const { return fds_.size(); }
  int fd(size_t i) const { return fds_[i]; }
  void leave() {
    {
      std::lock_guard hold(lock_);
      leaving_ = true;
    }
    stop_.notify_all();
    if (dripper_.joinable()) dripper_.join();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  uint16_t port_;
  uint8_t block_;
  std::vector<int> fds_;
  std::thread dripper_;
  std::mutex lock_;
  std::condition_variable stop_;
  bool leaving_ = false;  // guarded by lock_
};

}  // namespace kw::test
