#include "platform/linux/logind/logind_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include <cstdio>
#include <map>
#include <string>

namespace kw::linux_platform {

namespace {

constexpr auto kService = "org.freedesktop.login1";
constexpr auto kPath = "/org/freedesktop/login1";
constexpr auto kInterface = "org.freedesktop.login1.Manager";

// The macOS assertion type the core uses, and what it keeps from sleeping here:
// the system's idle sleep (sleep) and the desktop's idle action (idle).
constexpr auto kIdleSleepType = "PreventUserIdleSystemSleep";
constexpr auto kIdleSleepWhat = "sleep:idle";
constexpr auto kWho = "Kestrowin";

// How long the main thread waits for Inhibit's reply. logind answers within
// milliseconds, a polkit check and a bus activation of logind included; a missing
// service or bus fails at once. Only a logind that hangs costs the whole wait,
// which freezes the menu that long at each try, so it stays short.
constexpr int kReplyTimeoutMs = 2000;

class LogindPower : public platform::Power {
 public:
  ~LogindPower() override {
    for (const auto& [id, fd] : held_) ::close(fd);
    drop_connection();
  }

  std::optional<uint32_t> create_assertion(const std::string& type,
                                           const std::string& name) override {
    if (type != kIdleSleepType) return std::nullopt;
    auto fd = inhibit(QString::fromStdString(name));
    if (!fd) return std::nullopt;
    uint32_t id = next_id();
    held_.emplace(id, *fd);
    return id;
  }

  void release_assertion(uint32_t id) override {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    ::close(it->second);  // logind drops the inhibitor when its end sees the hangup
    held_.erase(it);
  }

 private:
  // A file descriptor of our own (close-on-exec, so no child keeps the
  // inhibitor alive), or none with the reason logged.
  std::optional<int> inhibit(const QString& why) {
    auto bus = connection();
    if (!bus) {
      report("no system bus: " + last_connect_error_);
      return std::nullopt;
    }
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
    call << QString(kIdleSleepWhat) << QString(kWho) << why << QString("block");
    QDBusMessage reply = bus->call(call, QDBus::Block, kReplyTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      report("Inhibit failed: " + reply.errorName() + ": " + reply.errorMessage());
      // A bus that went away leaves the connection disconnected; the next try
      // connects anew.
      if (!bus->isConnected()) drop_connection();
      return std::nullopt;
    }
    const auto args = reply.arguments();
    auto fd = args.size() == 1 ? args[0].value<QDBusUnixFileDescriptor>()
                               : QDBusUnixFileDescriptor();
    if (!fd.isValid()) {
      report("Inhibit returned no file descriptor (signature \"" + reply.signature() + "\")");
      return std::nullopt;
    }
    int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      report("cannot keep the inhibitor's file descriptor");
      return std::nullopt;
    }
    last_report_.clear();
    return own;
  }

  // The connection of this object, connected now, or none. QtDBus keeps the
  // first result of QDBusConnection::systemBus() for good, a failure included,
  // so a bus that starts later would never be seen through it; a named
  // connection of our own is made again after each failure instead.
  std::optional<QDBusConnection> connection() {
    if (!connection_name_.isEmpty()) {
      QDBusConnection existing(connection_name_);
      if (existing.isConnected()) return existing;
      drop_connection();
    }
    static unsigned serial = 0;
    QString name = QStringLiteral("kestrowin-logind-%1").arg(++serial);
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    if (!bus.isConnected()) {
      last_connect_error_ = bus.lastError().message();
      QDBusConnection::disconnectFromBus(name);
      return std::nullopt;
    }
    connection_name_ = name;
    return bus;
  }

  void drop_connection() {
    if (connection_name_.isEmpty()) return;
    QDBusConnection::disconnectFromBus(connection_name_);
    connection_name_.clear();
  }

  // Nonzero, and not one still held.
  uint32_t next_id() {
    do {
      ++last_id_;
    } while (last_id_ == 0 || held_.count(last_id_));
    return last_id_;
  }

  // The caller tries again at every sync: say each new reason once, not each try,
  // and what it means for the machine.
  void report(const QString& what) {
    if (what == last_report_) return;
    last_report_ = what;
    std::fprintf(stderr, "kestrowin: the machine may sleep: no logind inhibitor (%s)\n",
                 what.toLocal8Bit().constData());
  }

  std::map<uint32_t, int> held_;  // id -> the inhibitor's file descriptor
  uint32_t last_id_ = 0;
  QString connection_name_;
  QString last_connect_error_;
  QString last_report_;
};

}  // namespace

std::unique_ptr<platform::Power> make_logind_power() { return std::make_unique<LogindPower>(); }

}  // namespace kw::linux_platform
