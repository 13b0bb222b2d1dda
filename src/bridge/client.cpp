#include "bridge/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "bridge/protocol.h"

namespace kw {

namespace {

constexpr int kClientTimeoutSeconds = 3;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::vector<uint8_t>> bridge_exchange_with_addr(const sockaddr_in& addr,
                                                              uint16_t port, uint8_t op,
                                                              std::span<const uint8_t> payload,
                                                              uint8_t* status) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::nullopt;
  set_socket_timeouts(s.fd(), kClientTimeoutSeconds);
  sockaddr_in to = addr;
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

  auto request = encode_bridge_header(op, 0, uint32_t(payload.size()));
  if (!write_full_bytes(s.fd(), request.data(), request.size()) ||
      !write_full_bytes(s.fd(), payload.data(), payload.size()))
    return std::nullopt;

  BridgeHeaderBytes raw;
  if (!read_full_bytes(s.fd(), raw.data(), raw.size())) return std::nullopt;
  auto response = decode_bridge_header(raw);
  if (!response) return std::nullopt;
  std::vector<uint8_t> body(response->length);
  if (!read_full_bytes(s.fd(), body.data(), body.size())) return std::nullopt;
  if (status) *status = response->status;
  return body;
}

}  // namespace kw
