#include "platform/linux/qt/qt_dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kw::linux_platform {

// The work travels through this queue and not inside Qt's event: handed over
// under our own lock, everything it captured is ordered before the main thread
// runs it, for every tool.
struct QtDispatch::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;                      // guarded by mutex
  std::deque<std::function<void()>> queue;  // guarded by mutex; main-thread work in order
};

namespace {

enum class SyncState { Pending, Running, Done, Abandoned };

// Qt is not built with ThreadSanitizer: it cannot see that Qt's event queue orders
// the thread that posts a wake-up before the main thread that receives it, and
// would report the event object itself as a race. These calls say so, on the
// receiving object's address.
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
void handing_over(void* receiver) { __tsan_release(receiver); }
void taking_over(void* receiver) { __tsan_acquire(receiver); }
#else
void handing_over(void*) {}
void taking_over(void*) {}
#endif

}  // namespace

class QtDispatch::Mailbox : public QObject {
 public:
  explicit Mailbox(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  // Any thread, with gate_->mutex held. One wake-up per piece of work, each of
  // which runs the oldest: every piece is delivered as an event of its own, in
  // order and among Qt's other events, as a queued call would be.
  void post_locked(std::function<void()> work) {
    gate_->queue.push_back(std::move(work));
    auto* wake = new QEvent(QEvent::User);
    handing_over(this);
    QCoreApplication::postEvent(this, wake);
  }

 protected:
  bool event(QEvent* event) override {
    taking_over(this);
    if (event->type() != QEvent::User) return QObject::event(event);
    std::function<void()> work;
    {
      std::lock_guard lock(gate_->mutex);
      if (gate_->queue.empty()) return true;
      work = std::move(gate_->queue.front());
      gate_->queue.pop_front();
    }
    work();
    return true;
  }

 private:
  const std::shared_ptr<Gate> gate_;
};

QtDispatch::QtDispatch()
    : gate_(std::make_shared<Gate>()), main_(std::make_unique<Mailbox>(gate_)) {}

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
  main_->post_locked(std::move(work));
}

bool QtDispatch::sync_main(std::function<void()> work) {
  if (QThread::currentThread() == main_->thread()) {
    work();
    return true;
  }
  auto gate = gate_;
  auto state = std::make_shared<SyncState>(SyncState::Pending);
  std::unique_lock lock(gate->mutex);
  if (gate->closed) return false;
  // The caller waits until the work is done or abandoned, so the reference to
  // work stays valid whenever the main thread gets to run it.
  main_->post_locked([gate, state, &work] {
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
  auto* timer = new QTimer(main_.get());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(std::chrono::milliseconds(std::llround(seconds * 1000)));
  QObject::connect(timer, &QTimer::timeout, timer, std::move(tick));
  timer->start();
}

}  // namespace kw::linux_platform
