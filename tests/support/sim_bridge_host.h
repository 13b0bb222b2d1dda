// A Host's bridge server in this process, on the sim machine, for tests that play
// its peers on loopback: the machine installed with the desktop folder given, its
// main queue drained on a thread of its own, the server on a free port. The server
// stops first when it goes, then the queue, then the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bridge/server.h"
#include "platform/sim/sim_machine.h"
#include "socket_helpers.h"

namespace kw::test {

class SimBridgeHost {
 public:
  explicit SimBridgeHost(std::string desktop) {
    machine_.workspace.desktop = std::move(desktop);
    machine_.install();
    reset_bridge_test_state();
    pump_ = std::thread([this] {
      while (pumping_) machine_.dispatch.drain_for(std::chrono::milliseconds(10));
    });
    port_ = free_tcp_port();
    g_bridge_running = true;
    server_ = std::thread(host_bridge_tcp_thread, &port_);
  }
  ~SimBridgeHost() {
    stop_server();
    pumping_ = false;
    pump_.join();
    platform::install({});
  }
  SimBridgeHost(const SimBridgeHost&) = delete;
  SimBridgeHost& operator=(const SimBridgeHost&) = delete;

  uint16_t port() const { return port_; }
  void stop_server() {
    g_bridge_running = false;
    if (server_.joinable()) server_.join();
  }

 private:
  sim::SimMachine machine_;
  std::atomic<bool> pumping_{true};
  std::thread pump_;
  uint16_t port_ = 0;
  std::thread server_;
};

}  // namespace kw::test
