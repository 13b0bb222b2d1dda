/*
 * Builds and checks the header in front of each message, and moves whole buffers over a socket,
 * looping because one recv or send may handle only part of the bytes.
 */
#include "bridge/protocol.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "base/byte_order.h"

namespace kw {

BridgeHeaderBytes encode_bridge_header(uint8_t op, uint8_t status, uint32_t length) {
  BridgeHeaderBytes h{};
  std::copy(kBridgeMagic.begin(), kBridgeMagic.end(), h.begin());
  h[8] = op;
  h[9] = status;
  // Bytes 10 and 11 keep the zeros of the initialiser; a length of 258 is stored in bytes 12 to 15
  // as 00 00 01 02.
  store_be32(h.data() + 12, length);
  return h;
}

std::optional<BridgeHeader> decode_bridge_header(const BridgeHeaderBytes& h) {
  if (!std::equal(kBridgeMagic.begin(), kBridgeMagic.end(), h.begin())) return std::nullopt;
  uint32_t length = load_be32(h.data() + 12);
  if (length > kBridgeMaxPayload) return std::nullopt;
  return BridgeHeader{h[8], h[9], length};
}

bool read_full_bytes(int fd, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = recv(fd, p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= size_t(n);
  }
  return true;
}

bool write_full_bytes(int fd, const void* buffer, size_t count) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= size_t(n);
  }
  return true;
}

bool set_socket_timeouts(int fd, int seconds) {
  // The limit applies to each recv or send, not to a whole transfer; zero seconds means no
  // time-out at all.
  timeval tv{seconds, 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace kw
