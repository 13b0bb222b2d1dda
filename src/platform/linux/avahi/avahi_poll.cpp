/*
 * Fills Avahi's table of poll functions with ones built on Qt objects. A watch owns a read and a
 * write notifier, a time-out owns one timer, and their signals reach Avahi's callback through
 * lambdas that hold a raw pointer to the struct. The free functions therefore silence the Qt
 * objects before they delete the struct.
 */
#include "platform/linux/avahi/avahi_poll.h"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>

// Avahi names these opaque types without defining them; the poll defines them.
struct AvahiWatch {
  int fd = -1;
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  AvahiWatchEvent current = AvahiWatchEvent(0);  // what woke the running callback
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
};

struct AvahiTimeout {
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  QTimer* timer = nullptr;
};

namespace kw::linux_platform {

namespace {

// Avahi may free a watch or time-out from inside its own callback, so the Qt
// objects go with deleteLater and nothing touches the struct after the callback.
void fire(AvahiWatch* w, AvahiWatchEvent event) {
  w->current = event;
  w->callback(w, w->fd, event, w->userdata);
}

void set_events(AvahiWatch* w, AvahiWatchEvent events) {
  // A hangup or error wakes a read wait as well, so asking for either turns on the read notifier,
  // which reports it as AVAHI_WATCH_IN.
  w->read->setEnabled(events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR));
  w->write->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch* watch_new(const AvahiPoll*, int fd, AvahiWatchEvent events,
                      AvahiWatchCallback callback, void* userdata) {
  auto* w = new AvahiWatch{fd, callback, userdata};
  w->read = new QSocketNotifier(fd, QSocketNotifier::Read);
  w->write = new QSocketNotifier(fd, QSocketNotifier::Write);
  QObject::connect(w->read, &QSocketNotifier::activated, w->read,
                   [w] { fire(w, AVAHI_WATCH_IN); });
  QObject::connect(w->write, &QSocketNotifier::activated, w->write,
                   [w] { fire(w, AVAHI_WATCH_OUT); });
  // A new notifier starts enabled; without this the write one would fire over and over, as a
  // socket is nearly always writable.
  set_events(w, events);
  return w;
}

void watch_update(AvahiWatch* w, AvahiWatchEvent events) { set_events(w, events); }

AvahiWatchEvent watch_get_events(AvahiWatch* w) { return w->current; }

void watch_free(AvahiWatch* w) {
  for (QSocketNotifier* n : {w->read, w->write}) {
    n->setEnabled(false);
    n->disconnect();
    n->deleteLater();
  }
  delete w;
}

// Avahi gives absolute wall-clock times; null means "disabled".
void arm(AvahiTimeout* t, const struct timeval* tv) {
  if (!tv) {
    t->timer->stop();
    return;
  }
  // avahi_age is now minus tv, negative for a time ahead, so the sign is turned.
  AvahiUsec left = -avahi_age(tv);
  // Rounds up so the timer is not set short: 1500 microseconds left gives (1500 + 999) / 1000 = 2
  // ms. A time already past clamps to 0 and fires on a coming pass of the loop.
  long long ms = std::clamp<long long>((left + 999) / 1000, 0, INT_MAX);
  t->timer->start(int(ms));
}

AvahiTimeout* timeout_new(const AvahiPoll*, const struct timeval* tv,
                          AvahiTimeoutCallback callback, void* userdata) {
  auto* t = new AvahiTimeout{callback, userdata, new QTimer};
  t->timer->setSingleShot(true);
  t->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { t->callback(t, t->userdata); });
  arm(t, tv);
  return t;
}

void timeout_update(AvahiTimeout* t, const struct timeval* tv) { arm(t, tv); }

void timeout_free(AvahiTimeout* t) {
  t->timer->stop();
  t->timer->disconnect();
  t->timer->deleteLater();
  delete t;
}

}  // namespace

// The functions ignore the AvahiPoll they are given, so their state lives in the watches and
// time-outs.
QtAvahiPoll::QtAvahiPoll() {
  api_.userdata = this;
  api_.watch_new = watch_new;
  api_.watch_update = watch_update;
  api_.watch_get_events = watch_get_events;
  api_.watch_free = watch_free;
  api_.timeout_new = timeout_new;
  api_.timeout_update = timeout_update;
  api_.timeout_free = timeout_free;
}

}  // namespace kw::linux_platform
