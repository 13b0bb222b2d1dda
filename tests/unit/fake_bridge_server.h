// A Host's bridge as a test scripts it: one connection, then whatever it is told.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bridge/protocol.h"
#include "socket_helpers.h"

namespace kw::test {

using Bytes = std::vector<uint8_t>;

// A one-connection server that reads the whole request and then behaves as told.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> behaviour) {
    listener_ = listen_on_loopback(1, port);
    thread_ = std::thread([this, behaviour] {
      int fd = accept(listener_, nullptr, nullptr);
      BridgeHeaderBytes h;
      read_full_bytes(fd, h.data(), h.size());
      request_op = h[8];
      request_payload.resize(size_t(h[12]) << 24 | size_t(h[13]) << 16 | size_t(h[14]) << 8 | h[15]);
      read_full_bytes(fd, request_payload.data(), request_payload.size());
      behaviour(fd);
      close(fd);
    });
  }
  ~FakeServer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port = 0;
  uint8_t request_op = 0;
  Bytes request_payload;  // read before the behaviour runs

 private:
  int listener_;
  std::thread thread_;
};

inline void send_response(int fd, uint8_t op, uint8_t status, uint32_t announced, const Bytes& payload,
                   bool bad_magic = false) {
  auto h = encode_bridge_header(op, status, announced);
  if (bad_magic) h[7] = 'X';
  write_full_bytes(fd, h.data(), h.size());
  write_full_bytes(fd, payload.data(), payload.size());
}

// A whole response as it goes on the wire.
inline Bytes response_bytes(uint8_t op, uint8_t status, const Bytes& payload) {
  auto h = encode_bridge_header(op, status, uint32_t(payload.size()));
  Bytes all(h.size() + payload.size());
  std::copy(h.begin(), h.end(), all.data());
  std::copy(payload.begin(), payload.end(), all.data() + h.size());
  return all;
}

// Sends the bytes one at a time, `every` apart, until they are gone or the client
// hangs up (which ends the wait at once).
inline void drip(int fd, const Bytes& bytes, std::chrono::milliseconds every) {
  for (uint8_t b : bytes) {
    if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(every.count())) != 0) return;
  }
}

}  // namespace kw::test
