// Loopback sockets for the benchmarks: every listener and every peer is on
// 127.0.0.1, on ports the kernel picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kw::bench {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A socket of the type bound to 127.0.0.1 on a free port, which it reports;
// -1 on failure.
inline int bound_loopback_socket(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(0);
  socklen_t size = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port that was free a moment ago, for servers that bind by themselves.
inline uint16_t free_tcp_port() {
  uint16_t port = 0;
  int fd = bound_loopback_socket(SOCK_STREAM, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

inline bool connect_loopback(int fd, uint16_t port) {
  sockaddr_in addr = loopback(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace kw::bench
