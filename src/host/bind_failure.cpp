#include "host/bind_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kw {

void report_bind_failure(const char* service, const char* protocol, uint16_t port) {
  char text[128];
  // The GNU strerror_r returns its text, which may not be the buffer.
  const char* reason = strerror_r(errno, text, sizeof text);
  std::fprintf(stderr, "kestrowin: %s cannot use %s port %u: %s\n", service, protocol,
               unsigned(port), reason);
}

}  // namespace kw
