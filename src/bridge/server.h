// The Host's bridge server: a thread that accepts connections and hands each to a
// handler on the concurrent background queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace kw {

extern std::atomic<bool> g_bridge_running;  // the server thread serves while set
extern std::thread g_bridge_tid;            // main thread only
// In-memory mode of the loopback self-check: clipboard and drops stay in memory.
extern std::atomic<bool> g_bridge_test_in_memory;
extern Mutex g_bridge_test_clipboard_lock;
extern std::string g_bridge_test_clipboard KW_GUARDED_BY(g_bridge_test_clipboard_lock);
extern std::atomic<uint64_t> g_bridge_test_png_bytes;

// The server thread: serves while g_bridge_running is set; port null means
// kBridgePort. Returns within one accept poll (250 ms) after the flag is cleared.
// A port it cannot bind ends it at once, with one line on standard error.
void host_bridge_tcp_thread(const uint16_t* port);

// Serves one request on a connected socket, which it owns and closes. Called on a
// background thread, one per connection.
void handle_bridge_client_fd(int fd);

// Leaves the in-memory mode and forgets its clipboard and drop count.
void reset_bridge_test_state() KW_EXCLUDES(g_bridge_test_clipboard_lock);

}  // namespace kw
