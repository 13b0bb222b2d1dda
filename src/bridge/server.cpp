#include "bridge/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "bridge/drops.h"
#include "bridge/protocol.h"
#include "host/bind_failure.h"
#include "platform/platform.h"
#include "services/host_status.h"

namespace kw {

std::atomic<bool> g_bridge_running{false};
std::thread g_bridge_tid;
std::atomic<bool> g_bridge_test_in_memory{false};
Mutex g_bridge_test_clipboard_lock;
std::string g_bridge_test_clipboard;
std::atomic<uint64_t> g_bridge_test_png_bytes{0};

namespace {

constexpr int kListenBacklog = 8;
constexpr int kAcceptPollMs = 250;
constexpr int kListenTimeoutSeconds = 1;
constexpr int kHandlerTimeoutSeconds = 4;
constexpr size_t kMinImageBytes = 9;
constexpr std::string_view kInMemoryDropName = "in-memory-drop.png";

using Bytes = std::vector<uint8_t>;
using Payload = std::span<const uint8_t>;

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Response {
  uint8_t status = kBridgeStatusFailed;
  Bytes payload;
};

Response host_status() {
  HostStatusSnapshot host = host_status_snapshot();
  std::string& vdisplay = host.vdisplay_label;
  if (!is_valid_utf8({reinterpret_cast<const uint8_t*>(vdisplay.data()), vdisplay.size()}))
    vdisplay = kVDisplayLabelOff;
  nlohmann::json status = {{"modalAlert", host.modal_owner.empty() ? 0 : 1},
                           {"modalOwner", host.modal_owner},
                           {"sleepGuard", host.sleep_guard_active},
                           {"virtualDisplay", vdisplay},
                           {"version", kBridgeVersion}};
  // A label cut inside a character is sent with a replacement character rather
  // than failing the whole report.
  return {kBridgeStatusOk,
          to_bytes(status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

Response set_clipboard(Payload payload) {
  if (!is_valid_utf8(payload)) return {};
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (g_bridge_test_in_memory) {
    MutexLock lock(g_bridge_test_clipboard_lock);
    g_bridge_test_clipboard = text;
  } else {
    bool ran = platform::current().dispatch->sync_main([&] {
      auto& pasteboard = *platform::current().pasteboard;
      pasteboard.clear_contents();
      pasteboard.set_string(text);
    });
    if (!ran) return {};  // shutting down: the clipboard was not set
  }
  return {kBridgeStatusOk, {}};
}

Response get_clipboard() {
  std::string text;
  if (g_bridge_test_in_memory) {
    MutexLock lock(g_bridge_test_clipboard_lock);
    text = g_bridge_test_clipboard;
  } else {
    bool ran = platform::current().dispatch->sync_main(
        [&] { text = platform::current().pasteboard->string().value_or(""); });
    if (!ran) return {};  // shutting down: the clipboard is unknown, not empty
  }
  return {kBridgeStatusOk, to_bytes(text)};
}

Response drop_image(Payload payload) {
  if (payload.size() < kMinImageBytes) return {};
  if (g_bridge_test_in_memory) {
    g_bridge_test_png_bytes = payload.size();
    return {kBridgeStatusOk, to_bytes(kInMemoryDropName)};
  }
  auto path = write_drop_file(kestrowin_drops_dir(), platform::current().clock->now_seconds(),
                              payload);
  if (!path) return {};
  // The file is the drop; at shutdown the clipboard simply keeps what it had, as
  // for bytes that are no image.
  (void)platform::current().dispatch->sync_main(
      [&] { platform::current().pasteboard->write_image(payload); });
  return {kBridgeStatusOk, to_bytes(*path)};
}

Response carry_out(uint8_t op, Payload payload) {
  switch (op) {
    case kBridgeOpStatus: return host_status();
    case kBridgeOpSetClipboard: return set_clipboard(payload);
    case kBridgeOpGetClipboard: return get_clipboard();
    case kBridgeOpDropImage: return drop_image(payload);
    default: return {};
  }
}

void serve(int fd) {
  BridgeHeaderBytes raw;
  if (!read_full_bytes(fd, raw.data(), raw.size())) return;
  auto request = decode_bridge_header(raw);
  if (!request) return;
  // The length is bounded by the header check above before anything is allocated.
  // The buffer is left uninitialised: every byte is received before it is read,
  // and a peer that announces much and sends little costs only what it sent.
  auto payload = std::make_unique_for_overwrite<uint8_t[]>(request->length);
  if (!read_full_bytes(fd, payload.get(), request->length)) return;

  Response response = carry_out(request->op, {payload.get(), request->length});
  if (response.status != kBridgeStatusOk) response.payload.clear();
  auto header = encode_bridge_header(request->op, response.status,
                                     uint32_t(response.payload.size()));
  if (!write_full_bytes(fd, header.data(), header.size())) return;
  write_full_bytes(fd, response.payload.data(), response.payload.size());
}

}  // namespace

void reset_bridge_test_state() {
  g_bridge_test_in_memory = false;
  MutexLock lock(g_bridge_test_clipboard_lock);
  g_bridge_test_clipboard.clear();
  g_bridge_test_png_bytes = 0;
}

void handle_bridge_client_fd(int fd) {
  set_socket_timeouts(fd, kHandlerTimeoutSeconds);
  serve(fd);
  close(fd);
}

void host_bridge_tcp_thread(const uint16_t* port_arg) {
  uint16_t port = port_arg ? *port_arg : kBridgePort;
  // The loopback self-check (the in-memory mode) speaks only by its result line.
  auto report = [port] {
    if (!g_bridge_test_in_memory) report_bind_failure("bridge", "TCP", port);
  };
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    report();
    return;
  }
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, kListenBacklog) != 0) {
    report();
    close(listener);
    return;
  }
  timeval tv{kListenTimeoutSeconds, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!g_bridge_running) {
    close(listener);
    return;
  }
  do {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, kAcceptPollMs) <= 0) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    platform::current().dispatch->async_background(platform::QoS::UserInitiated,
                                                   [fd] { handle_bridge_client_fd(fd); });
  } while (g_bridge_running);
  close(listener);
}

}  // namespace kw
