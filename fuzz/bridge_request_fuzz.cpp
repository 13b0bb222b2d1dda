// Feeds arbitrary bytes as one bridge request to the real connection handler (over
// a socket pair, in the in-memory mode) and checks the answer against the wire
// rules: refused requests get no byte at all, served ones exactly one well-formed
// response with the status each op calls for.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/protocol.h"
#include "bridge/server.h"
#include "services/host_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A prompt label cut inside a multi-byte character, as a fixed-size label can be,
// and how the report must carry it.
constexpr char kModalOwner[] = "Stuck prompt \xE2\x80";
constexpr std::string_view kReportedOwner = "Stuck prompt \xEF\xBF\xBD";
constexpr std::string_view kClipboardBefore = "clipboard before the request";
constexpr std::string_view kInMemoryDropName = "in-memory-drop.png";
constexpr size_t kMinImageBytes = 9;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bridge invariant violated: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Well-formed UTF-8 by the byte-range table of the Unicode standard, kept apart
// from the server's decoder so the two can disagree: a lead byte's range fixes
// the sequence length and the range of the second byte; later bytes are 80..BF.
struct ByteRange {
  uint8_t lo, hi;
  bool has(uint8_t b) const { return b >= lo && b <= hi; }
};
struct Utf8Form {
  ByteRange lead;
  size_t length;
  ByteRange second;
};
constexpr ByteRange kContinuation{0x80, 0xBF};
constexpr Utf8Form kUtf8Forms[] = {
    {{0x00, 0x7F}, 1, {}},           {{0xC2, 0xDF}, 2, kContinuation},
    {{0xE0, 0xE0}, 3, {0xA0, 0xBF}}, {{0xE1, 0xEC}, 3, kContinuation},
    {{0xED, 0xED}, 3, {0x80, 0x9F}}, {{0xEE, 0xEF}, 3, kContinuation},
    {{0xF0, 0xF0}, 4, {0x90, 0xBF}}, {{0xF1, 0xF3}, 4, kContinuation},
    {{0xF4, 0xF4}, 4, {0x80, 0x8F}},
};

bool well_formed_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    auto form = std::find_if(std::begin(kUtf8Forms), std::end(kUtf8Forms),
                             [&](const Utf8Form& f) { return f.lead.has(s[i]); });
    if (form == std::end(kUtf8Forms) || s.size() - i < form->length) return false;
    if (form->length > 1 && !form->second.has(s[i + 1])) return false;
    for (size_t k = 2; k < form->length; ++k)
      if (!kContinuation.has(s[i + k])) return false;
    i += form->length;
  }
  return true;
}

// Runs the handler on one end of a socket pair while this thread writes the
// request, shuts its sending side and collects every byte sent back until the
// handler closes. Writing and reading are interleaved so that neither side can
// wait on the other, whatever the sizes.
Bytes exchange(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  std::thread handler([fd = fds[1]] { kw::handle_bridge_client_fd(fd); });
  int fd = fds[0];
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  Bytes response;
  size_t sent = 0;
  bool sending = true;
  if (size == 0) {
    shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      // A handler that has closed early refuses the rest; that is not an error.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;
      if (sent == size) {
        shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t chunk[16384];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        response.insert(response.end(), chunk, chunk + n);
        continue;
      }
      // End of stream; a handler that closes with request bytes unread makes
      // it a reset after the data.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  }
  handler.join();
  close(fd);
  return response;
}

void check_status_report(std::span<const uint8_t> payload) {
  auto report = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  check(report.is_object() && report.size() == 5, "status report is an object of five members");
  check(report.contains("modalAlert") && report["modalAlert"].is_number_integer() &&
            report["modalAlert"] == 1,
        "modalAlert is the number 1 while a prompt is reported");
  check(report.contains("modalOwner") && report["modalOwner"] == kReportedOwner,
        "modalOwner carries the label, its cut character replaced");
  check(report.contains("sleepGuard") && report["sleepGuard"] == true, "sleepGuard");
  check(report.contains("virtualDisplay") && report["virtualDisplay"] == "Off",
        "virtualDisplay");
  check(report.contains("version") && report["version"] == std::string(kw::kBridgeVersion),
        "version");
}

std::string in_memory_clipboard() {
  kw::MutexLock lock(kw::g_bridge_test_clipboard_lock);
  return kw::g_bridge_test_clipboard;
}

// What a served request must be answered with, op by op.
void check_served(uint8_t op, std::span<const uint8_t> request, uint8_t status,
                  std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  switch (op) {
    case kw::kBridgeOpStatus:
      check(status == kw::kBridgeStatusOk, "op 1 always succeeds");
      check_status_report(payload);
      break;
    case kw::kBridgeOpSetClipboard: {
      bool valid = well_formed_utf8(request);
      check(status == (valid ? kw::kBridgeStatusOk : kw::kBridgeStatusFailed),
            "op 2 succeeds exactly for well-formed UTF-8");
      std::string expected = valid ? std::string(request.begin(), request.end())
                                   : std::string(kClipboardBefore);
      check(in_memory_clipboard() == expected, "op 2 sets the clipboard only when it succeeds");
      break;
    }
    case kw::kBridgeOpGetClipboard:
      check(status == kw::kBridgeStatusOk, "op 3 always succeeds");
      check(text == kClipboardBefore, "op 3 answers the clipboard text");
      break;
    case kw::kBridgeOpDropImage: {
      bool big_enough = request.size() >= kMinImageBytes;
      check(status == (big_enough ? kw::kBridgeStatusOk : kw::kBridgeStatusFailed),
            "op 4 succeeds exactly for 9 bytes or more");
      check(kw::g_bridge_test_png_bytes == (big_enough ? request.size() : 0),
            "op 4 records the image size only when it succeeds");
      if (big_enough) check(text == kInMemoryDropName, "op 4 answers the in-memory name");
      break;
    }
    default:
      check(status == kw::kBridgeStatusFailed, "unknown ops fail");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No platform is installed: a handler path that reaches for the desktop in
  // this mode crashes here instead of passing unnoticed.
  kw::g_bridge_test_in_memory = true;
  kw::publish_host_modal_owner(kModalOwner);
  kw::publish_host_sleep_guard(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    kw::MutexLock lock(kw::g_bridge_test_clipboard_lock);
    kw::g_bridge_test_clipboard = kClipboardBefore;
  }
  kw::g_bridge_test_png_bytes = 0;

  Bytes response = exchange(data, size);

  // Whether the request passes the header and payload checks, judged from the
  // raw bytes without the server's decoder.
  bool served = false;
  uint32_t length = 0;
  if (size >= kw::kBridgeHeaderSize) {
    length = (uint32_t(data[12]) << 24) | (uint32_t(data[13]) << 16) |
             (uint32_t(data[14]) << 8) | uint32_t(data[15]);
    served = std::memcmp(data, "20GDRBWK", 8) == 0 && length <= 16'777'216 &&
             size - kw::kBridgeHeaderSize >= length;
  }
  if (!served) {
    check(response.empty(), "a refused request gets no byte");
    return 0;
  }

  check(response.size() >= kw::kBridgeHeaderSize, "a served request gets a whole header");
  check(std::memcmp(response.data(), "20GDRBWK", 8) == 0, "response magic");
  uint8_t op = data[8];
  uint8_t status = response[9];
  check(response[8] == op, "the op is echoed");
  check(status == kw::kBridgeStatusOk || status == kw::kBridgeStatusFailed, "status is 0 or 1");
  check(response[10] == 0 && response[11] == 0, "reserved bytes are zero");
  uint32_t answered = (uint32_t(response[12]) << 24) | (uint32_t(response[13]) << 16) |
                      (uint32_t(response[14]) << 8) | uint32_t(response[15]);
  std::span<const uint8_t> payload(response.data() + kw::kBridgeHeaderSize,
                                   response.size() - kw::kBridgeHeaderSize);
  check(answered == payload.size(), "the length matches the bytes that follow");
  check(status == kw::kBridgeStatusOk || payload.empty(), "a failure carries no payload");
  check_served(op, {data + kw::kBridgeHeaderSize, length}, status, payload);
  return 0;
}
