#include "platform/linux/qt/dbus_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace kw::linux_platform {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kExpireMs = 4000;  // as long as the menu's headline shows it
}  // namespace

void DbusNotifications::notify(const std::string& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  call.setAutoStartService(false);
  call << QString("Kestrowin") << shown_id_ << QString("kestrowin") << QString("Kestrowin")
       << QString::fromStdString(text) << QStringList() << QVariantMap() << kExpireMs;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &context_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                   [this](QDBusPendingCallWatcher* done) {
                     QDBusPendingReply<uint32_t> reply = *done;
                     if (reply.isValid()) shown_id_ = reply.value();
                     done->deleteLater();
                   });
}

}  // namespace kw::linux_platform
