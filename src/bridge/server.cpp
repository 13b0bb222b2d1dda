/*
 * Opens the bridge's listening socket and runs a BridgeServerLoop on it until g_bridge_running is
 * cleared, then leaves unfinished connections to the background queue. handle_bridge_client_fd
 * drives the same kind of loop without a listener, for one socket that is already connected. The
 * in-memory globals are shared across threads: the flag and the byte count are atomic, the
 * clipboard text needs its lock.
 */
#include "bridge/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "bridge/protocol.h"
#include "bridge/server_limits.h"
#include "bridge/server_loop.h"
#include "host/bind_failure.h"
#include "platform/platform.h"

namespace kw {

RunFlag g_bridge_running;
std::thread g_bridge_tid;
std::atomic<bool> g_bridge_test_in_memory{false};
Mutex g_bridge_test_clipboard_lock;
std::string g_bridge_test_clipboard;
std::atomic<uint64_t> g_bridge_test_png_bytes{0};

void reset_bridge_test_state() {
  g_bridge_test_in_memory = false;
  MutexLock lock(g_bridge_test_clipboard_lock);
  g_bridge_test_clipboard.clear();
  g_bridge_test_png_bytes = 0;
}

void handle_bridge_client_fd(int fd) {
  auto loop = BridgeServerLoop::make(-1);
  if (!loop) {
    close(fd);
    return;
  }
  loop->adopt(fd);
  loop->finish_by(BridgeClock::time_point::max());  // the connection's deadlines end it
}

void host_bridge_tcp_thread(const uint16_t* port_arg) {
  uint16_t port = port_arg ? *port_arg : kBridgePort;
  // The loopback self-check (the in-memory mode) speaks only by its result line.
  auto report = [port] {
    if (!g_bridge_test_in_memory) report_bind_failure("bridge", "TCP", port);
  };
  // Non-blocking, so that accept4 returns once the queue is empty instead of stalling the loop's
  // other connections.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
      listen(listener, kBridgeListenBacklog) != 0) {
    report();
    close(listener);
    return;
  }
  // On success the loop owns the listener; on failure it is still closed here. Shared, because the
  // queued task must be copyable and may outlive this thread.
  std::shared_ptr<BridgeServerLoop> loop = BridgeServerLoop::make(listener);
  if (!loop) {
    report();
    close(listener);
    return;
  }
  loop->serve_while(g_bridge_running);
  loop->stop_accepting();
  if (!loop->has_connections()) return;
  // Whoever stopped the server does not wait for its peers: what was accepted
  // finishes on the background queue, for a moment only.
  auto end = BridgeClock::now() + kBridgeStopGrace;
  // The end is fixed already, so time spent waiting in the queue counts against it.
  platform::current().dispatch->async_background(platform::QoS::UserInitiated,
                                                 [loop, end] { loop->finish_by(end); });
}

}  // namespace kw
