/*
 * Carries one request and its reply over a new TCP connection, giving up when a time or rate limit
 * runs out. The socket is non-blocking; the connect, send and receive helpers sleep in wait_ready,
 * which takes its deadline from the exchange's single ExchangePace. The helpers report moved bytes
 * to that object, and bridge_exchange tells it when a new stage begins. Those calls must keep
 * their order, since under rate limits the deadline depends on the current stage.
 */
#include "bridge/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "bridge/protocol.h"

namespace kw {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so each early return of bridge_exchange closes the connection. Copying is
// deleted because two owners would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// When the exchange must give up, as the limits say and the bytes moved so far.
class ExchangePace {
 public:
  ExchangePace(const BridgeExchangeLimits& limits, Clock::time_point now)
      : limits_(limits), start_(now), stage_start_(now), last_progress_(now) {}

  // Starts connecting, sending or receiving: the clock of the rate rule starts now.
  void begin_stage(Clock::time_point now) {
    awaiting_work_ = false;
    moved_ = 0;
    stage_start_ = last_progress_ = now;
  }
  // The request is sent; the Host works on it until the reply's first byte.
  void await_work(Clock::time_point now) {
    begin_stage(now);
    awaiting_work_ = true;
  }
  void moved(size_t count, Clock::time_point now) {
    // The reply's first bytes end the wait and start the receiving stage, so the Host's working
    // time does not count against its rate.
    if (awaiting_work_) begin_stage(now);
    moved_ += count;
    last_progress_ = now;
  }

  Clock::time_point deadline() const {
    // A nonzero overall deadline overrides the stage rules and stays fixed however many bytes
    // move.
    if (limits_.deadline.count() > 0) return start_ + limits_.deadline;
    if (awaiting_work_) return stage_start_ + limits_.work;
    auto stalled = last_progress_ + limits_.stall;
    // Without a minimum rate only the stall rule applies, and the division below would be by zero.
    if (limits_.min_bytes_per_second == 0) return stalled;
    // What has moved buys the time it would take at the slowest rate allowed.
    auto earned = std::chrono::microseconds(moved_ * 1'000'000 / limits_.min_bytes_per_second);
    // With a minimum of 1,000 bytes per second, 3,000 bytes moved earn 3 s: the deadline is then
    // the stage's start plus stall plus 3 s, or the last progress plus stall if that is earlier.
    return std::min(stalled, stage_start_ + limits_.stall + earned);
  }

 private:
  const BridgeExchangeLimits limits_;
  const Clock::time_point start_;
  Clock::time_point stage_start_;
  Clock::time_point last_progress_;
  uint64_t moved_ = 0;
  bool awaiting_work_ = false;
};

// Waits until fd is ready for `events` (or has an error to report); TooSlow once
// the pace's deadline passes.
BridgeFailure wait_ready(int fd, short events, const ExchangePace& pace) {
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms from becoming 0, which would report TooSlow
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(pace.deadline() - Clock::now());
    if (left.count() <= 0) return BridgeFailure::TooSlow;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, int(std::min<int64_t>(left.count(), INT_MAX)));
    // An error or hang-up counts as ready too; the caller's next socket call finds out which it
    // was.
    if (n > 0) return BridgeFailure::None;
    if (n < 0 && errno != EINTR) return BridgeFailure::Closed;
  }
}

BridgeFailure connect_within(int fd, const sockaddr_in& to, ExchangePace& pace) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return BridgeFailure::None;
  // After EINTR the connection is still being made in the background, as with EINPROGRESS, so it
  // is waited for and not started again.
  if (errno != EINPROGRESS && errno != EINTR) return BridgeFailure::Unreachable;
  if (auto failed = wait_ready(fd, POLLOUT, pace); failed != BridgeFailure::None) return failed;
  int error = 0;
  socklen_t size = sizeof error;
  // POLLOUT also arrives when connecting failed; SO_ERROR tells the two outcomes apart.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return BridgeFailure::Unreachable;
  return BridgeFailure::None;
}

BridgeFailure send_within(int fd, std::span<const uint8_t> bytes, ExchangePace& pace) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pace.moved(size_t(n), Clock::now());
      bytes = bytes.subspan(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto failed = wait_ready(fd, POLLOUT, pace); failed != BridgeFailure::None) return failed;
    } else if (n == 0 || errno != EINTR) {
      return BridgeFailure::Closed;
    }
  }
  return BridgeFailure::None;
}

BridgeFailure receive_within(int fd, std::span<uint8_t> into, ExchangePace& pace) {
  while (!into.empty()) {
    ssize_t n = recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      pace.moved(size_t(n), Clock::now());
      into = into.subspan(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto failed = wait_ready(fd, POLLIN, pace); failed != BridgeFailure::None) return failed;
    } else if (n == 0 || errno != EINTR) {
      // Zero means the peer closed with bytes still owed. It is tested before errno, which recv
      // sets only on failure; EINTR alone goes round again.
      return BridgeFailure::Closed;
    }
  }
  return BridgeFailure::None;
}

}  // namespace

BridgeExchangeResult bridge_exchange(const sockaddr_in& addr, uint16_t port, uint8_t op,
                                     std::span<const uint8_t> payload,
                                     const BridgeExchangeLimits& limits) {
  ExchangePace pace(limits, Clock::now());
  auto failed = [](BridgeFailure why) { return BridgeExchangeResult{std::nullopt, why}; };

  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return failed(BridgeFailure::Unreachable);
  sockaddr_in to = addr;
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (auto why = connect_within(s.fd(), to, pace); why != BridgeFailure::None) return failed(why);

  // Restarts the rate clock so that time spent connecting is not charged to sending. Header and
  // payload share this stage, and their bytes add up.
  pace.begin_stage(Clock::now());
  auto request = encode_bridge_header(op, 0, uint32_t(payload.size()));
  if (auto why = send_within(s.fd(), request, pace); why != BridgeFailure::None) return failed(why);
  if (auto why = send_within(s.fd(), payload, pace); why != BridgeFailure::None) return failed(why);

  pace.await_work(Clock::now());
  BridgeHeaderBytes raw;
  if (auto why = receive_within(s.fd(), raw, pace); why != BridgeFailure::None) return failed(why);
  auto header = decode_bridge_header(raw);
  if (!header) return failed(BridgeFailure::Malformed);
  // Must come before the vector below is sized, because the length is whatever the peer announced.
  if (header->length > limits.max_reply) return failed(BridgeFailure::TooLarge);
  BridgeReply reply{header->status, std::vector<uint8_t>(header->length)};
  if (auto why = receive_within(s.fd(), reply.payload, pace); why != BridgeFailure::None)
    return failed(why);
  return {std::move(reply), BridgeFailure::None};
}

std::optional<std::vector<uint8_t>> bridge_exchange_with_addr(const sockaddr_in& addr,
                                                              uint16_t port, uint8_t op,
                                                              std::span<const uint8_t> payload,
                                                              uint8_t* status) {
  auto result = bridge_exchange(addr, port, op, payload, bridge_exchange_limits(op));
  if (!result.reply) return std::nullopt;
  if (status) *status = result.reply->status;
  return std::move(result.reply->payload);
}

}  // namespace kw
