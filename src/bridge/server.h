// The Host's bridge server: a thread that accepts connections and serves them
// all from one loop, handing the requests that wait on the main thread or the
// disk to the background queue (bridge/server_loop.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/run_flag.h"

namespace kw {

extern RunFlag g_bridge_running;  // the server thread serves while set; cleared, it stops at once
extern std::thread g_bridge_tid;  // main thread only
// In-memory mode of the loopback self-check: clipboard and drops stay in memory.
extern std::atomic<bool> g_bridge_test_in_memory;
extern Mutex g_bridge_test_clipboard_lock;
extern std::string g_bridge_test_clipboard KW_GUARDED_BY(g_bridge_test_clipboard_lock);
extern std::atomic<uint64_t> g_bridge_test_png_bytes;

// The server thread: serves while g_bridge_running is set; port null means
// kBridgePort. Returns as soon as the flag is cleared; the
// connections it had accepted may finish on the background queue for
// kBridgeStopGrace more, then every one still open is closed (a drop cut off
// leaves no file). A port it cannot bind ends it at once, with one line on
// standard error.
void host_bridge_tcp_thread(const uint16_t* port);

// Serves one request on a connected socket, which it owns and closes, under the
// server's rules; returns when the connection is done. Any thread.
void handle_bridge_client_fd(int fd);

// Leaves the in-memory mode and forgets its clipboard and drop count.
void reset_bridge_test_state() KW_EXCLUDES(g_bridge_test_clipboard_lock);

}  // namespace kw
