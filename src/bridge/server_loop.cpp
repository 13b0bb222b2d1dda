#include "bridge/server_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/mutex.h"
#include "bridge/server.h"
#include "bridge/server_limits.h"
#include "host/peer_allow_list.h"
#include "platform/platform.h"

namespace kw {

namespace {

// epoll's tags: the listener, the workers' wake-up, the stop, then one per
// connection.
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kStopTag = 2;
constexpr uint64_t kFirstConnectionId = 3;

// The peer of an adopted socket, which counts against no real address.
constexpr uint32_t kNoPeer = 0;

bool again(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int wait_ms(BridgeClock::time_point now, BridgeClock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return int(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

// Workers post here from any thread; the loop takes what they posted when the
// wake-up descriptor tells it to. Outlives the loop while workers hold it.
struct BridgeServerLoop::Completions {
  explicit Completions(int wake) : wake_fd(wake) {}
  ~Completions() { close(wake_fd); }

  void post(uint64_t id, std::optional<BridgeResponse> response) KW_EXCLUDES(lock) {
    {
      MutexLock hold(lock);
      done.emplace_back(id, std::move(response));
    }
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  std::vector<std::pair<uint64_t, std::optional<BridgeResponse>>> take() KW_EXCLUDES(lock) {
    uint64_t count;
    (void)!read(wake_fd, &count, sizeof count);
    MutexLock hold(lock);
    return std::exchange(done, {});
  }

  const int wake_fd;
  Mutex lock;
  std::vector<std::pair<uint64_t, std::optional<BridgeResponse>>> done KW_GUARDED_BY(lock);
};

std::unique_ptr<BridgeServerLoop> BridgeServerLoop::make(int listener) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event woken{EPOLLIN, {.u64 = kWakeTag}}, accepting{EPOLLIN, {.u64 = kListenerTag}};
  if (epoll < 0 || wake < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &woken) != 0 ||
      (listener >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &accepting) != 0)) {
    int error = errno;
    if (wake >= 0) close(wake);
    if (epoll >= 0) close(epoll);
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<BridgeServerLoop>(
      new BridgeServerLoop(listener, epoll, std::make_shared<Completions>(wake)));
}

BridgeServerLoop::BridgeServerLoop(int listener, int epoll,
                                   std::shared_ptr<Completions> completions)
    : listener_(listener),
      epoll_(epoll),
      completions_(std::move(completions)),
      next_id_(kFirstConnectionId),
      now_(BridgeClock::now()),
      scratch_(kBridgeReadChunk) {}

BridgeServerLoop::~BridgeServerLoop() {
  close_all();
  stop_accepting();
  close(epoll_);
}

void BridgeServerLoop::adopt(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  now_ = BridgeClock::now();
  add(fd, kNoPeer);
}

void BridgeServerLoop::serve_while(const RunFlag& running) {
  epoll_event stop{EPOLLIN, {.u64 = kStopTag}};
  if (running.wake_fd() >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, running.wake_fd(), &stop) == 0) {
    while (running) turn(BridgeClock::time_point::max());
    // It stays readable: finishing the connections must not wake on it.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, running.wake_fd(), nullptr);
    return;
  }
  while (running) turn(BridgeClock::now() + kBridgeRunningPoll);
}

void BridgeServerLoop::stop_accepting() {
  if (listener_ < 0) return;
  close(listener_);  // leaves the epoll set with it
  listener_ = -1;
  accept_resumes_ = BridgeClock::time_point::max();
}

void BridgeServerLoop::finish_by(BridgeClock::time_point end) {
  while (!connections_.empty() && BridgeClock::now() < end) turn(end);
  close_all();
}

void BridgeServerLoop::turn(BridgeClock::time_point wake_by) {
  epoll_event events[kBridgeEventsPerWait];
  int timeout = wait_ms(BridgeClock::now(), std::min({wake_by, next_sweep_, accept_resumes_}));
  int count = epoll_wait(epoll_, events, kBridgeEventsPerWait, timeout);
  now_ = BridgeClock::now();
  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kListenerTag) {
      accept_ready();
    } else if (tag == kWakeTag) {
      take_completions();
    } else if (tag == kStopTag) {
      continue;  // serve_while sees the flag cleared
    } else if (auto found = connections_.find(tag); found != connections_.end()) {
      Connection& c = *found->second;
      switch (c.stage) {
        case Connection::Stage::Header:
        case Connection::Stage::Payload: receive(c); break;
        case Connection::Stage::Sending: send_response(c); break;
        case Connection::Stage::Working:
          // Nothing is asked for now: only a connection that is gone reports.
          if (events[i].events & (EPOLLHUP | EPOLLERR)) close_connection(c);
          break;
      }
    }
  }
  if (now_ >= accept_resumes_) resume_accepting();
  if (now_ >= next_sweep_) sweep();
}

void BridgeServerLoop::accept_ready() {
  for (int i = 0; i < kBridgeAcceptsPerTurn && listener_ >= 0; ++i) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd =
        accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the connection waits in the kernel meanwhile.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pause_accepting();
      return;
    }
    // A peer off the allow-list gets not one byte; nor does one over its share.
    auto count = per_peer_.find(peer.sin_addr.s_addr);
    if (!host_allowed_peers().allows(peer) ||
        (count != per_peer_.end() && count->second >= kBridgeMaxConnectionsPerPeer)) {
      close(fd);
      continue;
    }
    add(fd, peer.sin_addr.s_addr);
  }
}

void BridgeServerLoop::add(int fd, uint32_t peer) {
  uint64_t id = next_id_++;
  epoll_event event{EPOLLIN, {.u64 = id}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return;
  }
  auto& c =
      *connections_.emplace(id, std::make_unique<Connection>(id, fd, peer, now_)).first->second;
  c.interest = EPOLLIN;
  ++per_peer_[peer];
  note_deadline(c);
}

void BridgeServerLoop::pause_accepting() {
  epoll_event none{0, {.u64 = kListenerTag}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &none);
  accept_resumes_ = now_ + kBridgeAcceptPause;
}

void BridgeServerLoop::resume_accepting() {
  if (listener_ < 0 || accept_resumes_ == BridgeClock::time_point::max()) return;
  epoll_event readable{EPOLLIN, {.u64 = kListenerTag}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &readable);
  accept_resumes_ = BridgeClock::time_point::max();
}

void BridgeServerLoop::receive(Connection& c) {
  if (c.stage == Connection::Stage::Header) {
    ssize_t n = recv(c.fd, c.header.data() + c.moved, c.header.size() - c.moved, 0);
    if (n < 0 && again(errno)) return;
    if (n <= 0) return close_connection(c);
    c.moved_bytes(size_t(n), now_);
    if (c.moved < c.header.size()) return;
    auto header = decode_bridge_header(c.header);
    if (!header) return close_connection(c);
    c.request.op = header->op;
    c.request.length = header->length;
    c.request.in_memory = g_bridge_test_in_memory;
    if (!make_room_for_payload(c.request)) return close_connection(c);
    c.begin(Connection::Stage::Payload, now_);
    note_deadline(c);
    if (c.request.length == 0) return request_complete(c);
  }
  // Text goes straight to its place; a drop's bytes pass through the scratch
  // buffer to its file, and ignored payloads end there.
  for (size_t turn = 0; turn < kBridgeReadPerTurn;) {
    size_t want = std::min<uint64_t>(c.request.length - c.moved, kBridgeReadPerTurn - turn);
    uint8_t* into = scratch_.data();
    if (c.request.text)
      into = c.request.text.get() + c.moved;
    else
      want = std::min(want, scratch_.size());
    ssize_t n = recv(c.fd, into, want, 0);
    if (n < 0 && again(errno)) return;
    if (n <= 0) return close_connection(c);
    // A drop whose file fails is still received whole, then answered as failed.
    if (c.request.drop) c.request.drop->append({into, size_t(n)});
    c.moved_bytes(size_t(n), now_);
    if (c.moved == c.request.length) return request_complete(c);
    if (size_t(n) < want) return;  // nothing more for now
    turn += size_t(n);
  }
}

void BridgeServerLoop::request_complete(Connection& c) {
  c.begin(Connection::Stage::Working, now_);
  if (!needs_worker(c.request)) return begin_sending(c, carry_out(std::move(c.request)));
  want(c, 0);  // until the answer is ready, only a connection gone matters
  // std::function wants a copyable task: the request travels in a shared box.
  auto request = std::make_shared<BridgeRequest>(std::move(c.request));
  platform::current().dispatch->async_background(
      platform::QoS::UserInitiated, [request, completions = completions_, id = c.id] {
        completions->post(id, carry_out(std::move(*request)));
      });
}

void BridgeServerLoop::take_completions() {
  for (auto& [id, response] : completions_->take()) {
    auto found = connections_.find(id);
    // A connection closed meanwhile (its peer left, or the server stopped) is gone.
    if (found != connections_.end() && found->second->stage == Connection::Stage::Working)
      begin_sending(*found->second, std::move(response));
  }
}

void BridgeServerLoop::begin_sending(Connection& c, std::optional<BridgeResponse> response) {
  if (!response) return close_connection(c);
  if (response->status != kBridgeStatusOk) response->payload.clear();
  uint8_t op = c.header[8];  // the request's, echoed whatever its value
  c.header = encode_bridge_header(op, response->status, uint32_t(response->payload.size()));
  c.response = std::move(response);
  c.begin(Connection::Stage::Sending, now_);
  note_deadline(c);
  send_response(c);
}

void BridgeServerLoop::send_response(Connection& c) {
  const std::string& payload = c.response->payload;
  size_t total = c.header.size() + payload.size();
  iovec parts[2];
  int count = 0;
  if (c.moved < c.header.size())
    parts[count++] = {c.header.data() + c.moved, c.header.size() - c.moved};
  size_t payload_sent = c.moved > c.header.size() ? c.moved - c.header.size() : 0;
  if (payload_sent < payload.size())
    parts[count++] = {const_cast<char*>(payload.data()) + payload_sent,
                      payload.size() - payload_sent};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size_t(count);
  ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && again(errno)) return want(c, EPOLLOUT);
  if (n < 0) return close_connection(c);
  c.moved_bytes(size_t(n), now_);
  if (c.moved == total) return close_connection(c);  // answered: one request per connection
  want(c, EPOLLOUT);
}

void BridgeServerLoop::want(Connection& c, uint32_t events) {
  if (c.interest == events) return;
  epoll_event event{events, {.u64 = c.id}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  c.interest = events;
}

void BridgeServerLoop::note_deadline(const Connection& c) {
  next_sweep_ = std::min(next_sweep_, c.deadline);
}

void BridgeServerLoop::sweep() {
  std::vector<Connection*> late;
  next_sweep_ = BridgeClock::time_point::max();
  for (auto& [id, c] : connections_) {
    if (c->deadline <= now_)
      late.push_back(c.get());
    else
      next_sweep_ = std::min(next_sweep_, c->deadline);
  }
  for (Connection* c : late) close_connection(*c);
}

void BridgeServerLoop::close_connection(Connection& c) {
  // The partial drop goes first: a peer that sees the close finds no file.
  c.request.drop.reset();
  close(c.fd);
  if (auto count = per_peer_.find(c.peer); count != per_peer_.end() && --count->second == 0)
    per_peer_.erase(count);
  connections_.erase(c.id);
  resume_accepting();  // a descriptor is free again
}

void BridgeServerLoop::close_all() {
  while (!connections_.empty()) close_connection(*connections_.begin()->second);
}

}  // namespace kw
