/*
 * Keeps a context connected on libpulse's own thread and turns its callbacks into answers other
 * threads can wait for. connect_locked() starts an attempt, and on_context_state() leads it either
 * to ready_locked() or to the retry timer. Synchronous calls go through run_request(), which
 * issues operations under the loop lock, releases it, and waits while the callbacks fill in the
 * Request. Locks are taken in the order request_mutex_, loop lock, wait_mutex_. Waiting with the
 * loop lock held would keep the answers from arriving.
 */
#include "platform/linux/pulse/pulse_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/linux/pulse/pulse_client_properties.h"

namespace kw::linux_platform {

namespace {

constexpr std::chrono::milliseconds kReconnectDelay{1000};
// A server lost while connected is reported down only when it stays away this
// long: a Ctrl-C on the terminal ends it and this program together (whose
// shutdown takes a second or so), and a restarted server is back before.
constexpr std::chrono::seconds kLostServerGrace{3};
constexpr std::chrono::milliseconds kConnectTimeout{5000};

// A template because sink and source infos are different types with the same field names. The
// strings are copied, as libpulse's own live only as long as the callback.
template <class Info>
PulseEndpoint endpoint_of(const Info& info) {
  PulseEndpoint e;
  e.index = info.index;
  e.name = info.name ? info.name : "";
  e.description = info.description ? info.description : e.name;
  e.channels = info.sample_spec.channels;
  if (const char* c = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_CLASS)) e.device_class = c;
  if (const char* b = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS)) e.bus = b;
  return e;
}

}  // namespace

// A synchronous request: its operations' answers, counted down by the callbacks.
struct PulseConnection::Request {
  // Counts operations, not list entries; run_request() issues this many.
  int pending = 0;
  bool failed = false;
  // Filled by the answers of snapshot(); the default setters use it to carry the name they send.
  PulseSnapshot snapshot;
};

PulseConnection::LoopLock::LoopLock(PulseConnection& c)
    : held_(pa_threaded_mainloop_in_thread(c.loop_) ? nullptr : c.loop_) {
  if (held_) pa_threaded_mainloop_lock(held_);
}

PulseConnection::LoopLock::~LoopLock() {
  if (held_) pa_threaded_mainloop_unlock(held_);
}

PulseConnection::PulseConnection(std::string server) : server_(std::move(server)) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return;
  pa_threaded_mainloop_set_name(loop_, "kw-pulse");
  {
    LoopLock lock(*this);
    // The timer must exist before connect_locked(), which arms it as the connection's time-out.
    timer_ = new_timer_locked(&PulseConnection::on_timer, this);
    connect_locked();
  }
  // Without the thread no callback would ever run, so the context is dropped and the wait for a
  // first answer is skipped.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    LoopLock lock(*this);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    return;
  }
  // The first answer (ready or failed) is worth a short wait: callers ask for the
  // device list right after start-up.
  wait([this] { return attempts_done_.load() > 0; }, kFirstConnectTimeout);
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  {
    LoopLock lock(*this);
    free_timer_locked(timer_);
    timer_ = nullptr;
    if (context_) {
      // Cleared before the disconnect, whose state change would otherwise come back as a lost
      // server and arm the freed timer.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Outside the lock: stopping waits for the thread to end, and the thread needs the lock to get
  // there.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

pa_context* PulseConnection::ready_context() const {
  // Both tests are needed: ready_ stays false until the server's identity is known, and the
  // context may have failed just before its callback clears ready_.
  return context_ && ready_.load() && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_
                                                                                        : nullptr;
}

void PulseConnection::connect_locked() {
  if (context_) {
    // An old context is silenced first, so that closing it does not count as a failed attempt.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  ready_ = false;
  pa_proplist* props = new_client_properties();
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Kestrowin", props);
  pa_proplist_free(props);
  arm_timer_locked(timer_, kConnectTimeout);  // a connection that never gets ready is retried
  if (!context_) return;
  pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
  // A tray program never spawns a sound server of its own.
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    report_down_if_due_locked();
    ready_ = false;
    // Ends the constructor's wait early when the first attempt fails at once.
    signal([this] { ++attempts_done_; });
    // Replaces the five-second time-out armed above, as a timer has only one expiry.
    arm_timer_locked(timer_, kReconnectDelay);
  }
}

pa_time_event* PulseConnection::new_timer_locked(pa_time_event_cb_t callback, void* userdata) {
  if (!loop_) return nullptr;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  return api->time_new(api, nullptr, callback, userdata);
}

void PulseConnection::arm_timer_locked(pa_time_event* timer, std::chrono::milliseconds delay) {
  if (!timer) return;
  timeval when;
  pa_gettimeofday(&when);
  // The main loop takes an absolute time, so the delay is added to now: 1000 ms becomes 1,000,000
  // microseconds.
  pa_timeval_add(&when, pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
  pa_threaded_mainloop_get_api(loop_)->time_restart(timer, &when);
}

void PulseConnection::free_timer_locked(pa_time_event* timer) {
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
}

void PulseConnection::on_context_state(pa_context* context, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  // A late call for a context that has been replaced must not change the state of the current one.
  if (context != self->context_) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      // Which server it is, before any stream opens: streams ask for their latency by it.
      if (pa_operation* op =
              pa_context_get_server_info(context, &PulseConnection::on_ready_server, self))
        pa_operation_unref(op);
      else
        self->ready_locked();
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Read before ready_ is cleared below. Failed retries find it false and leave lost_at_
      // alone, so the grace runs from the loss itself.
      if (self->ready_) self->lost_at_ = std::chrono::steady_clock::now();
      self->report_down_if_due_locked();
      self->ready_ = false;
      self->table_watched_ = false;
      self->table_changed();
      // Wakes a waiting run_request() at once with a failure instead of letting it run into its
      // time-out.
      self->signal([self] {
        ++self->attempts_done_;
        if (self->request_) self->request_->failed = true;
      });
      self->arm_timer_locked(self->timer_, kReconnectDelay);
      break;
    default:
      break;
  }
}

void PulseConnection::on_ready_server(pa_context* context, const pa_server_info* info, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  if (context != self->context_ || pa_context_get_state(context) != PA_CONTEXT_READY) return;
  // No info or no name counts as not PipeWire, and the connection becomes ready all the same.
  self->pipewire_ = info && info->server_name && std::strstr(info->server_name, "PipeWire");
  self->ready_locked();
}

void PulseConnection::ready_locked() {
  if (down_reported_) std::fprintf(stderr, "kestrowin: sound server: connected\n");
  down_reported_ = false;
  lost_at_.reset();
  table_changed();
  subscribe_locked();
  // Set before the waiters wake and the hooks run, since both go on to ask ready_context().
  ready_ = true;
  slow_ = false;
  signal([this] { ++attempts_done_; });
  if (timer_)  // ready: no retry
    pa_threaded_mainloop_get_api(loop_)->time_restart(timer_, nullptr);
  // The hooks run while the map is being walked, so a hook must not add or clear hooks itself.
  for (auto& [owner, hook] : ready_hooks_) hook();
}

// The tray reads the device table every second; asking the server each time would
// wake it (and us) several times a second for a table that hardly ever changes.
void PulseConnection::subscribe_locked() {
  pa_context_set_subscribe_callback(context_, &PulseConnection::on_table_event, this);
  // The server mask is there for the defaults, whose changes arrive as server events and not as
  // sink or source events.
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(context_, mask, &PulseConnection::on_subscribed, this))
    pa_operation_unref(op);
}

void PulseConnection::on_subscribed(pa_context* context, int success, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  if (context != self->context_) return;
  // Anything that changed before the server took the subscription goes unreported.
  self->table_changed();
  // Set after the version was raised, so a version handed out from here on is newer than any table
  // read while nothing was watched.
  self->table_watched_ = success != 0;
}

void PulseConnection::on_table_event(pa_context* context, pa_subscription_event_type_t,
                                     uint32_t, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  // The kind of event and the index are ignored: any change makes the whole table out of date.
  if (context == self->context_) self->table_changed();
}

std::optional<uint64_t> PulseConnection::table_version() const {
  if (!table_watched_.load()) return std::nullopt;
  return table_version_.load();
}

void PulseConnection::report_down_if_due_locked() {
  // A server that was never reached has no lost_at_ and is reported at the first failure. For one
  // lost at 0 s, failures at 1 s and 2 s stay silent, and the first at 3 s or later is reported.
  if (lost_at_ && std::chrono::steady_clock::now() - *lost_at_ < kLostServerGrace) return;
  report_down_locked();
}

// One line when the sound server cannot be reached, not one per retry.
void PulseConnection::report_down_locked() {
  if (down_reported_) return;
  down_reported_ = true;
  std::fprintf(stderr, "kestrowin: sound server: cannot connect (%s); trying again every %lld s\n",
               context_ ? pa_strerror(pa_context_errno(context_)) : "no context",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(kReconnectDelay).count()));
}

void PulseConnection::on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  // Serves both the retry and the connection time-out: a context still connecting is not ready
  // either, and is replaced. connect_locked() arms the timer again, so attempts go on until
  // ready_locked() disarms it.
  if (!self->ready_context()) self->connect_locked();
}

// Calls `issue` with 0 to pending - 1; each operation's callback must lead to one answered().
// Refused on the PulseAudio thread, where waiting would block the thread that delivers the
// answers.
bool PulseConnection::run_request(Request& request,
                                  pa_operation* (*issue)(PulseConnection&, Request&, int)) {
  if (!loop_ || pa_threaded_mainloop_in_thread(loop_)) return false;
  std::lock_guard one(request_mutex_);
  std::vector<pa_operation*> ops;
  {
    LoopLock lock(*this);
    if (!ready_context()) return false;
    request_ = &request;
    // No callback can run while the lock is held, so `pending` does not shrink during this loop.
    for (int i = 0; i < request.pending; ++i) ops.push_back(issue(*this, request, i));
    // All or nothing: if one operation could not be issued, the others are cancelled, since their
    // answers would refer to a request that is about to end.
    if (std::find(ops.begin(), ops.end(), nullptr) != ops.end()) {
      for (pa_operation* op : ops)
        if (op) {
          pa_operation_cancel(op);
          pa_operation_unref(op);
        }
      request_ = nullptr;
      return false;
    }
  }
  bool settled =
      wait([&] { return request.pending == 0 || request.failed; }, budget(kRequestTimeout));
  LoopLock lock(*this);
  for (pa_operation* op : ops) {
    // After a time-out or a failure some operations may still be running. Cancelled under the
    // lock, they cannot answer later and count towards the next request.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  request_ = nullptr;
  answered_in_time(settled);  // an error is an answer too
  return settled && !request.failed;
}

void PulseConnection::answered(bool ok) {
  signal([this, ok] {
    if (!request_) return;
    // A failure ends the wait at once, even with other answers outstanding.
    if (!ok) request_->failed = true;
    --request_->pending;
  });
}

void PulseConnection::on_sink(pa_context*, const pa_sink_info* info, int eol, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  if (!self->request_) return;
  // The list callback runs once per sink with eol 0, then once more with a positive eol, or a
  // negative one on error. Only that last call is an answer: two sinks make three calls and one
  // count-down.
  if (eol != 0 || !info) return self->answered(eol > 0);
  self->request_->snapshot.sinks.push_back(endpoint_of(*info));
}

void PulseConnection::on_source(pa_context*, const pa_source_info* info, int eol, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  if (!self->request_) return;
  if (eol != 0 || !info) return self->answered(eol > 0);
  PulseEndpoint e = endpoint_of(*info);
  // A source that records what a sink plays carries that sink's index; other sources have the
  // invalid one.
  e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  self->request_->snapshot.sources.push_back(std::move(e));
}

void PulseConnection::on_server(pa_context*, const pa_server_info* info, void* p) {
  auto* self = static_cast<PulseConnection*>(p);
  if (!self->request_) return;
  if (info) {
    self->request_->snapshot.default_sink = info->default_sink_name ? info->default_sink_name : "";
    self->request_->snapshot.default_source =
        info->default_source_name ? info->default_source_name : "";
  }
  self->answered(info != nullptr);
}

void PulseConnection::on_success(pa_context*, int success, void* p) {
  static_cast<PulseConnection*>(p)->answered(success != 0);
}

std::optional<PulseSnapshot> PulseConnection::snapshot() {
  Request request;
  // Must match the cases below: 0 lists the sinks, 1 the sources, and 2 reads the defaults. If one
  // of them fails, the partial result is dropped.
  request.pending = 3;
  bool ok = run_request(request, [](PulseConnection& c, Request&, int i) -> pa_operation* {
    switch (i) {
      case 0: return pa_context_get_sink_info_list(c.context_, &PulseConnection::on_sink, &c);
      case 1: return pa_context_get_source_info_list(c.context_, &PulseConnection::on_source, &c);
      default: return pa_context_get_server_info(c.context_, &PulseConnection::on_server, &c);
    }
  });
  if (!ok) return std::nullopt;
  return std::move(request.snapshot);
}

bool PulseConnection::set_default_sink(const std::string& name) {
  Request request;
  request.pending = 1;
  // The name travels in the request because `issue` is a plain function pointer, so its lambda
  // cannot capture.
  request.snapshot.default_sink = name;
  return run_request(request, [](PulseConnection& c, Request& r, int) {
    return pa_context_set_default_sink(c.context_, r.snapshot.default_sink.c_str(),
                                       &PulseConnection::on_success, &c);
  });
}

// Works like set_default_sink(), and is true only once the server has confirmed the change.
bool PulseConnection::set_default_source(const std::string& name) {
  Request request;
  request.pending = 1;
  request.snapshot.default_source = name;
  return run_request(request, [](PulseConnection& c, Request& r, int) {
    return pa_context_set_default_source(c.context_, r.snapshot.default_source.c_str(),
                                         &PulseConnection::on_success, &c);
  });
}

}  // namespace kw::linux_platform
