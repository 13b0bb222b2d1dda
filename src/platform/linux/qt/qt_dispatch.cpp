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
}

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
  QMetaObject::invokeMethod(&main_, std::move(work), Qt::QueuedConnection);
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
  QMetaObject::invokeMethod(
      &main_,
      [gate, state, &work] {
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
      },
      Qt::QueuedConnection);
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
