// The bridge server's connection loop: one thread accepts, receives every request
// without blocking, answers at once what needs neither the main thread nor the
// disk, hands the rest to workers, and sends the responses. A peer that stalls or
// drips holds only its own connection, and only until its deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/run_flag.h"
#include "bridge/connection.h"

namespace kw {

class BridgeServerLoop {
 public:
  // A loop that accepts from the listening socket (or -1: none), which it owns;
  // null when the loop's own descriptors cannot be made (errno says why).
  static std::unique_ptr<BridgeServerLoop> make(int listener);
  ~BridgeServerLoop();  // closes every connection still open, and the listener
  BridgeServerLoop(const BridgeServerLoop&) = delete;
  BridgeServerLoop& operator=(const BridgeServerLoop&) = delete;

  // The members below are for one thread at a time.

  // Serves a connected socket as if accepted from no address in particular.
  void adopt(int fd);
  // Serves until `running` is cleared, woken by its descriptor (or, without one,
  // looking every kBridgeRunningPoll).
  void serve_while(const RunFlag& running);
  // Closes the listener: connections already accepted are still served.
  void stop_accepting();
  bool has_connections() const { return !connections_.empty(); }
  // Serves until no connection is left or `end` has come, then closes the rest.
  void finish_by(BridgeClock::time_point end);

 private:
  struct Completions;  // the answers that workers send back
  BridgeServerLoop(int listener, int epoll, std::shared_ptr<Completions> completions);

  void turn(BridgeClock::time_point wake_by);
  void accept_ready();
  void add(int fd, uint32_t peer);
  void pause_accepting();
  void resume_accepting();
  void receive(Connection& c);
  void request_complete(Connection& c);
  void take_completions();
  void begin_sending(Connection& c, std::optional<BridgeResponse> response);
  void send_response(Connection& c);
  void want(Connection& c, uint32_t events);
  void note_deadline(const Connection& c);
  void sweep();
  void close_connection(Connection& c);
  void close_all();

  int listener_;
  const int epoll_;
  const std::shared_ptr<Completions> completions_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uint32_t, size_t> per_peer_;
  uint64_t next_id_;
  BridgeClock::time_point now_;
  // No deadline comes before this; the connections are looked over once it passes.
  BridgeClock::time_point next_sweep_ = BridgeClock::time_point::max();
  BridgeClock::time_point accept_resumes_ = BridgeClock::time_point::max();
  std::vector<uint8_t> scratch_;  // payload bytes on their way to a file, or to nowhere
};

}  // namespace kw
