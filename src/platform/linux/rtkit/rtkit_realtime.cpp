/*
 * Raises the calling thread's scheduling, first through RealtimeKit over D-Bus and then by a
 * direct system call. Both public functions go through try_both(), which takes the two ways as
 * function pointers; each way returns an empty string for success or the reason it failed. The
 * outcome is kept per thread, while the flag that limits the message on stderr is shared by the
 * process.
 */
#include "platform/linux/rtkit/rtkit_realtime.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kw::linux_platform {

namespace {

constexpr auto kService = "org.freedesktop.RealtimeKit1";
constexpr auto kPath = "/org/freedesktop/RealtimeKit1";
constexpr auto kInterface = "org.freedesktop.RealtimeKit1";

std::optional<qlonglong> property(QDBusConnection& bus, const char* name) {
  auto call = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties",
                                             "Get");
  call << QString(kInterface) << QString(name);
  QDBusMessage reply = bus.call(call, QDBus::Block, kRealtimeKitTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
    return std::nullopt;
  bool ok = false;
  // Get wraps its value in a variant; toLongLong takes whichever integer width the property has,
  // and ok turns false for anything that is no number.
  qlonglong value = reply.arguments()[0].value<QDBusVariant>().variant().toLongLong(&ok);
  return ok ? std::optional(value) : std::nullopt;
}

// Empty when the thread is real-time now, else why not.
std::string ask_realtimekit(QDBusConnection& bus, pid_t tid) {
  // Both properties are asked for before either is checked, so a service that never replies holds
  // the thread for two timeouts, 2 x 500 ms.
  auto max_priority = property(bus, "MaxRealtimePriority");
  auto max_rttime = property(bus, "RTTimeUSecMax");
  if (!max_priority || !max_rttime || *max_priority < 1 || *max_rttime < 1)
    return "RealtimeKit does not answer";
  // RealtimeKit serves only a process whose real-time time limit is at most its own.
  rlimit limit{};
  getrlimit(RLIMIT_RTTIME, &limit);
  // With a reported maximum of 150000 the budget is 150000; with 300000 it stays at our own
  // 200000.
  const auto budget = rlim_t(std::min<qlonglong>(qlonglong(kRealtimeBudgetUsec), *max_rttime));
  // Limits are only ever lowered: one already below the budget stays, and "unlimited", the largest
  // rlim_t, becomes the budget. The limit holds for the whole process, and without privilege the
  // hard limit cannot be raised again.
  limit.rlim_cur = std::min(limit.rlim_cur, budget);
  limit.rlim_max = std::min(limit.rlim_max, budget);
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return "cannot limit RLIMIT_RTTIME";
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "MakeThreadRealtime");
  // The argument types are part of the D-Bus call, hence the exact widths. With a maximum of 2 the
  // thread asks for 2, with 10 for 4.
  call << quint64(tid) << quint32(std::min<qlonglong>(kRealtimePriority, *max_priority));
  QDBusMessage reply = bus.call(call, QDBus::Block, kRealtimeKitTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return "RealtimeKit refused: " + reply.errorMessage().toStdString();
  return {};
}

// Empty when the thread has kHighPriorityNice now, else why not.
std::string ask_realtimekit_for_nice(QDBusConnection& bus, pid_t tid) {
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "MakeThreadHighPriority");
  call << quint64(tid) << qint32(kHighPriorityNice);
  QDBusMessage reply = bus.call(call, QDBus::Block, kRealtimeKitTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage)
    return "RealtimeKit refused: " + reply.errorMessage().toStdString();
  return {};
}

// On a connection of its own, closed again: the thread asking is no Qt thread.
std::string via_realtimekit(std::string (*ask)(QDBusConnection&, pid_t)) {
  if (!QCoreApplication::instance()) return "no Qt application for D-Bus";
  const pid_t tid = gettid();
  // The thread id keeps names distinct, so two threads asking at once do not share, or close, each
  // other's connection.
  const QString name = QStringLiteral("kestrowin-rtkit-%1").arg(tid);
  std::string error;
  {
    // The inner block ends this object's life before disconnectFromBus(), which should not be
    // called while a QDBusConnection of that name is still around.
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    error = bus.isConnected() ? ask(bus, tid) : "no system bus";
  }
  QDBusConnection::disconnectFromBus(name);
  return error;
}

// Empty when the thread is real-time now, else why not. Children start with
// ordinary scheduling.
std::string via_scheduler() {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  // On Linux, 0 means the calling thread, not the whole process.
  if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0)
    return std::strerror(errno);
  return {};
}

std::string via_setpriority() {
  // Niceness is per thread on Linux, so a thread id here leaves the other threads alone.
  if (setpriority(PRIO_PROCESS, id_t(gettid()), kHighPriorityNice) != 0)
    return std::strerror(errno);
  return {};
}

bool try_both(std::string (*ask)(QDBusConnection&, pid_t), std::string (*direct)(),
              const char* what, std::atomic<bool>& told) {
  std::string kit = via_realtimekit(ask);
  if (kit.empty()) return true;
  std::string error = direct();
  if (error.empty()) return true;
  // exchange() lets one thread through even when several fail at the same moment.
  if (!told.exchange(true))
    std::fprintf(stderr, "kestrowin: %s at normal priority (%s; scheduler: %s)\n", what,
                 kit.c_str(), error.c_str());
  return false;
}

}  // namespace

bool make_thread_realtime() {
  static std::atomic<bool> told{false};
  // Initialised on the thread's first call, which may block on D-Bus; later calls only read it. A
  // failure sticks too, even if a Qt application object appears afterwards.
  thread_local const bool realtime = try_both(ask_realtimekit, via_scheduler, "audio", told);
  return realtime;
}

bool make_thread_high_priority() {
  static std::atomic<bool> told{false};
  thread_local const bool high =
      try_both(ask_realtimekit_for_nice, via_setpriority, "audio receiver", told);
  return high;
}

}  // namespace kw::linux_platform
