/*
 * Makes a port failure known in two ways: a line printed at once with the system's reason, and a
 * short note kept for another thread. There is one note, under a mutex, so a later failure
 * replaces an earlier one until the reset.
 */
#include "host/bind_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kw {

namespace {
Mutex g_port_failure_lock;
std::optional<std::string> g_port_failure KW_GUARDED_BY(g_port_failure_lock);
}  // namespace

void report_bind_failure(const char* service, const char* protocol, uint16_t port) {
  char text[128];
  // The GNU strerror_r returns its text, which may not be the buffer.
  const char* reason = strerror_r(errno, text, sizeof text);
  std::fprintf(stderr, "kestrowin: %s cannot use %s port %u: %s\n", service, protocol,
               unsigned(port), reason);
  MutexLock lock(g_port_failure_lock);
  g_port_failure = std::string(protocol) + " port " + std::to_string(port);
}

std::optional<std::string> host_port_failure() {
  MutexLock lock(g_port_failure_lock);
  return g_port_failure;
}

void reset_host_port_failure() {
  MutexLock lock(g_port_failure_lock);
  g_port_failure.reset();
}

}  // namespace kw
