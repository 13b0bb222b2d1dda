// The Host's bridge server: a thread that accepts connections and hands each to a
// handler on the concurrent background queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kw {

extern std::atomic<bool> g_bridge_running;
extern std::thread g_bridge_tid;
// In-memory mode of the loopback self-check: clipboard and drops stay in memory.
extern std::atomic<bool> g_bridge_test_in_memory;
extern std::mutex g_bridge_test_clipboard_lock;
extern std::string g_bridge_test_clipboard;
extern std::atomic<uint64_t> g_bridge_test_png_bytes;

// Serves while g_bridge_running is set; port null means kBridgePort. Returns
// within one accept poll (250 ms) after the flag is cleared.
void host_bridge_tcp_thread(const uint16_t* port);

// Serves one request on a connected socket, which it owns and closes.
void handle_bridge_client_fd(int fd);

}  // namespace kw
