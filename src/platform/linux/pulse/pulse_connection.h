// One connection to a PulseAudio server: a threaded main loop (the "PulseAudio
// thread", where every libpulse callback runs), a context that is re-created by
// itself (every second) after the server went away, and the bounded waits of the
// synchronous calls.
//
// Locking: libpulse objects are touched only with the main-loop lock held (LoopLock).
// Callers wait for answers without that lock, on a condition variable that the
// callbacks signal; every wait has a time-out, so a dead or hung server never blocks
// the caller for long. A server that left a request unanswered counts as slow: until
// it answers again, callers wait for it only kSlowTimeout. The connection itself is
// kept (its streams may still play); a server that really went away closes it.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/pulse/pulse_device_table.h"

namespace kw::linux_platform {

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{1000};
  static constexpr std::chrono::milliseconds kSlowTimeout{50};
  static constexpr std::chrono::milliseconds kFirstConnectTimeout{2000};

  // server: as PULSE_SERVER would name it; empty for libpulse's default choice
  // (PULSE_SERVER, client.conf, the user's session server).
  explicit PulseConnection(std::string server);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the main-loop lock; does nothing on the PulseAudio thread itself, which
  // holds it already while it runs callbacks.
  class LoopLock {
   public:
    explicit LoopLock(PulseConnection& c);
    ~LoopLock();
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

   private:
    pa_threaded_mainloop* held_;
  };

  // Whether the caller is the PulseAudio thread (inside a callback).
  bool in_loop_thread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }

  // The ready context, or null. With the lock held.
  pa_context* ready_context() const;
  // Whether the server is PipeWire's pipewire-pulse ("PulseAudio (on PipeWire x.y.z)"),
  // as it said when the current context became ready.
  bool on_pipewire() const { return pipewire_.load(); }

  // Sinks, sources and defaults, read now; none when there is no answer.
  std::optional<PulseSnapshot> snapshot();
  // Changes whenever the sinks, the sources or the defaults may have changed (the
  // server reported it, or the connection was made or lost), so a snapshot taken
  // after reading an unchanged version is still current. None while the server
  // does not report changes: every snapshot may be out of date then.
  std::optional<uint64_t> table_version() const;
  // Waits until the table version differs from `seen` (a change was reported, or the
  // connection was made or lost), up to `deadline`; false when it did not. Never on
  // the PulseAudio thread.
  bool wait_for_table_change(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(wait_mutex_);
    return wait_cv_.wait_until(lock, deadline, [&] { return table_version_.load() != seen; });
  }
  bool set_default_sink(const std::string& name);
  bool set_default_source(const std::string& name);

  // For callbacks on the PulseAudio thread: change waited-for state and wake waiters.
  template <class Change>
  void signal(Change&& change) {
    std::lock_guard lock(wait_mutex_);
    change();
    wait_cv_.notify_all();
  }
  // For callers (never on the PulseAudio thread): wait without the loop lock until
  // ready() holds (its state changed under signal()), up to timeout.
  template <class Ready>
  bool wait(Ready&& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(wait_mutex_);
    return wait_cv_.wait_for(lock, timeout, ready);
  }

  // How long to wait for an answer that normally takes up to `normal`: much less
  // while the server is slow. Callers report whether the answer came in time.
  std::chrono::milliseconds budget(std::chrono::milliseconds normal) const {
    return slow_.load() ? kSlowTimeout : normal;
  }
  void answered_in_time(bool in_time) { slow_ = !in_time; }
  bool slow() const { return slow_.load(); }

  // Runs hook on the PulseAudio thread, with the lock held, whenever a new context
  // has become ready (the server came back). With the lock held.
  void set_ready_hook_locked(const void* owner, std::function<void()> hook) {
    ready_hooks_[owner] = std::move(hook);
  }
  void clear_ready_hook_locked(const void* owner) { ready_hooks_.erase(owner); }

  // Timers that fire on the PulseAudio thread; with the lock held. A new timer is
  // disarmed; null without a main loop.
  pa_time_event* new_timer_locked(pa_time_event_cb_t callback, void* userdata);
  void arm_timer_locked(pa_time_event* timer, std::chrono::milliseconds delay);
  void free_timer_locked(pa_time_event* timer);

 private:
  struct Request;

  void connect_locked();
  void subscribe_locked();
  bool run_request(Request& request, pa_operation* (*issue)(PulseConnection&, Request&, int));

  static void on_context_state(pa_context* context, void* self);
  static void on_ready_server(pa_context* context, const pa_server_info* info, void* self);
  // With the lock held: the context is ready and the server known.
  void ready_locked();
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self);
  static void on_server(pa_context*, const pa_server_info* info, void* self);
  static void on_success(pa_context*, int success, void* self);
  static void on_table_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self);
  static void on_subscribed(pa_context*, int success, void* self);
  void table_changed() {
    signal([this] { table_version_.fetch_add(1); });
  }
  void answered(bool ok);
  void report_down_locked();
  void report_down_if_due_locked();  // not while a lost server has its grace

  const std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // the current one, ready or not
  pa_time_event* timer_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> slow_{false};  // the last request went unanswered
  std::atomic<bool> pipewire_{false};  // the server is pipewire-pulse
  std::atomic<uint64_t> attempts_done_{0};  // connection attempts that ended either way
  std::atomic<uint64_t> table_version_{0};
  std::atomic<bool> table_watched_{false};  // the ready context reports table changes
  // The user was told the sound server cannot be reached; told again only after it
  // was reached in between. With the loop lock held.
  bool down_reported_ = false;
  // When a connected server was lost, none while connected or never connected.
  // With the loop lock held.
  std::optional<std::chrono::steady_clock::time_point> lost_at_;

  std::mutex request_mutex_;  // one synchronous request at a time
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  Request* request_ = nullptr;  // the request in flight; under wait_mutex_
  std::map<const void*, std::function<void()>> ready_hooks_;  // with the loop lock
};

}  // namespace kw::linux_platform
