/*
 * Sends each text as a Notify call on the session bus and carries the id from the last valid reply
 * into the next call.
 */
#include "platform/linux/qt/dbus_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "platform/linux/desktop_app_id.h"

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
  // The installed icon, and the entry a notification server groups and configures by.
  const QString app_id = QString::fromLatin1(kDesktopAppId);
  const QVariantMap hints{{"desktop-entry", app_id}};
  // Argument order and C++ types form the signature susssasa{sv}i, so shown_id_ must stay unsigned
  // and kExpireMs a signed int.
  call << QString("Kestrowin") << shown_id_ << app_id << QString("Kestrowin")
       << QString::fromStdString(text) << QStringList() << hints << kExpireMs;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), &context_);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                   [this](QDBusPendingCallWatcher* done) {
                     QDBusPendingReply<uint32_t> reply = *done;
                     // An error reply keeps the earlier id, so after 7 and then a failure the next
                     // call still passes 7.
                     if (reply.isValid()) shown_id_ = reply.value();
                     // Deferred because the watcher is still emitting finished; without it,
                     // watchers would pile up under context_.
                     done->deleteLater();
                   });
}

}  // namespace kw::linux_platform
