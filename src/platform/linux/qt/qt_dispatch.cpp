#include "platform/linux/qt/qt_dispatch.h"

#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace kw::linux_platform {

struct QtDispatch::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

namespace {

enum class SyncState { Pending, Running, Done, Abandoned };

// Qt is not built with ThreadSanitizer: its event queue does order a posting thread
// before the main thread that runs the posted work, but the sanitizer cannot see
// that and would report every captured value as a race. Posting releases, running
// acquires, on one address.
#if defined(__SANITIZE_THREAD__)
#define KW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KW_TSAN 1
#endif
#endif
#ifdef KW_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
char g_posted;
void before_posting() { __tsan_release(&g_posted); }
void before_running() { __tsan_acquire(&g_posted); }
#else
void before_posting() {}
void before_running() {}
#endif

// Work for the main thread, posted through Qt's event queue.
template <class Work>
void post(QObject& main, Work&& work) {
  before_posting();
  QMetaObject::invokeMethod(
      &main,
      [work = std::forward<Work>(work)]() mutable {
        before_running();
        work();
      },
      Qt::QueuedConnection);
}

}  // namespace

QtDispatch::QtDispatch() : gate_(std::make_shared<Gate>()) {}

QtDispatch::~QtDispatch() { close(); }

void QtDispatch::close() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
  }
  gate_->changed.notify_all();
}

void QtDispatch::async_main(std::function<void()> work) {
  // Posting under the gate's lock: once close() returns nothing reaches main_ any
  // more, so it can be destroyed while background threads still run.
  std::lock_guard lock(gate_->mutex);
  if (gate_->closed) return;
  post(main_, std::move(work));
}

bool QtDispatch::sync_main(std::function<void()> work) {
  if (QThread::currentThread() == main_.thread()) {
    work();
    return true;
  }
  auto gate = gate_;
  auto state = std::make_shared<SyncState>(SyncState::Pending);
  std::unique_lock lock(gate->mutex);
  if (gate->closed) return false;
  // The caller waits until the work is done or abandoned, so the reference to
  // work stays valid whenever the main thread gets to run it.
  post(main_, [gate, state, &work] {
    {
      std::lock_guard running(gate->mutex);
      if (*state == SyncState::Abandoned) return;
      *state = SyncState::Running;
    }
    work();
    {
      std::lock_guard done(gate->mutex);
      *state = SyncState::Done;
    }
    gate->changed.notify_all();
  });
  gate->changed.wait(lock, [&] {
    return *state == SyncState::Done || (gate->closed && *state == SyncState::Pending);
  });
  if (*state != SyncState::Pending) return true;
  *state = SyncState::Abandoned;
  return false;
}

void QtDispatch::async_background(platform::QoS, std::function<void()> work) {
  pool_.submit(std::move(work));
}

void QtDispatch::start_repeating_timer(double seconds, std::function<void()> tick) {
  auto* timer = new QTimer(&main_);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(std::chrono::milliseconds(std::llround(seconds * 1000)));
  QObject::connect(timer, &QTimer::timeout, timer, std::move(tick));
  timer->start();
}

}  // namespace kw::linux_platform
