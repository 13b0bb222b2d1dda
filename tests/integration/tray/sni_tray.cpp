/*
 * Looks at a tray icon from outside over D-Bus: it asks the watcher for the registered items,
 * finds the one owned by a given process, reads its properties and menu tree, and sends clicks.
 * The requests go through call(), which blocks and turns a failure into nullopt. The methods share
 * nothing but the connection's name, under which Qt keeps the connection from constructor to
 * destructor. A caller starts with find and hands the item to properties, menu or click; the last
 * two read the properties again to learn the menu's path.
 */
#include "sni_tray.h"

#include <QAtomicInt>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QStringList>
#include <QVariantMap>

namespace kw::testenv {

namespace {

constexpr auto kWatcher = "org.kde.StatusNotifierWatcher";
constexpr auto kWatcherPath = "/StatusNotifierWatcher";
constexpr auto kItemInterface = "org.kde.StatusNotifierItem";
constexpr auto kMenuInterface = "com.canonical.dbusmenu";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kDefaultItemPath = "/StatusNotifierItem";
// Applies to each call, not to a whole method: click makes two calls and may wait twice this long,
// and find makes one more for each entry it checks.
constexpr int kTimeoutMs = 5000;

// Looks the connection up by name. For a name Qt does not know the result is a disconnected
// connection, which connected() reports as false.
QDBusConnection bus(const std::string& name) {
  return QDBusConnection(QString::fromStdString(name));
}

std::optional<QList<QVariant>> call(const std::string& connection, const QString& service,
                                    const QString& path, const QString& interface,
                                    const QString& method, const QList<QVariant>& args = {}) {
  auto message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(args);
  QDBusMessage reply = bus(connection).call(message, QDBus::Block, kTimeoutMs);
  // An error reply and a timeout both end here. An empty argument list is something else: a method
  // without return values succeeded, which is what click relies on.
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply.arguments();
}

// A D-Bus variant's value: plain values as they are, containers as a demarshaller.
QDBusArgument as_argument(const QVariant& value) { return value.value<QDBusArgument>(); }

// A list of chords, each a list of keys: [["Control", "Shift", "q"]] is one chord of three tokens.
std::vector<std::vector<std::string>> shortcut_chords(const QVariant& value) {
  QList<QStringList> chords;
  as_argument(value) >> chords;
  std::vector<std::vector<std::string>> out;
  for (const auto& chord : chords) {
    out.emplace_back();
    for (const auto& token : chord) out.back().push_back(token.toStdString());
  }
  return out;
}

// (ia{sv}av): id, properties, children as variants of the same.
DbusMenuItem parse_layout(const QDBusArgument& argument) {
  // The argument is a cursor that moves forward only, so the reads must follow the signature's
  // order and every begin needs its end.
  DbusMenuItem item;
  QVariantMap properties;
  argument.beginStructure();
  argument >> item.id >> properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // Each child is wrapped in a variant; unwrapped, it has the same structure as its parent, and
    // so the function calls itself for each level of the menu.
    item.children.push_back(parse_layout(as_argument(child.variant())));
  }
  argument.endArray();
  argument.endStructure();

  // A menu may leave out properties that have their default value, so a missing key leaves the
  // item's field as it was initialised. Unknown keys are ignored.
  for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
    const QString& key = it.key();
    const QVariant& value = it.value();
    if (key == QLatin1String("type")) item.type = value.toString().toStdString();
    else if (key == QLatin1String("label"))
      item.label = dbusmenu_label_text(value.toString().toStdString());
    else if (key == QLatin1String("enabled")) item.enabled = value.toBool();
    else if (key == QLatin1String("visible")) item.visible = value.toBool();
    else if (key == QLatin1String("toggle-type")) item.toggle_type = value.toString().toStdString();
    else if (key == QLatin1String("toggle-state")) item.toggle_state = value.toInt();
    else if (key == QLatin1String("shortcut")) item.shortcut = shortcut_chords(value);
    else if (key == QLatin1String("children-display"))
      item.children_display = value.toString().toStdString();
  }
  return item;
}

// a(iiay): the images that carry pixels.
int count_pixmaps(const QDBusArgument& argument) {
  int count = 0;
  argument.beginArray();
  while (!argument.atEnd()) {
    int width = 0, height = 0;
    QByteArray data;
    argument.beginStructure();
    argument >> width >> height >> data;
    argument.endStructure();
    // Four bytes a pixel: a 22x22 image needs 1936 bytes. The width is widened before the
    // multiplication, so large sizes do not overflow int.
    if (width > 0 && height > 0 && data.size() == qsizetype(width) * height * 4) ++count;
  }
  argument.endArray();
  return count;
}

// (sa(iiay)ss): icon name, images, title, text.
void parse_tooltip(const QDBusArgument& argument, SniProperties& out) {
  QString icon, title, text;
  argument.beginStructure();
  argument >> icon;
  // Called to move the cursor past the images, not for the count; without it the title would be
  // read from the image array.
  count_pixmaps(argument);
  argument >> title >> text;
  argument.endStructure();
  out.tooltip_title = title.toStdString();
  out.tooltip_text = text.toStdString();
}

}  // namespace

// An underscore marks the next letter as the access key and is dropped, while a doubled one stands
// for a real underscore: "_Quit" gives "Quit" and "a__b" gives "a_b". A single one at the end
// disappears.
std::string dbusmenu_label_text(const std::string& label) {
  std::string text;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      text += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      text += '_';
      ++i;
    }
  }
  return text;
}

SniTray::SniTray(const std::string& bus_address) {
  // Gives every reader in the process its own connection name. With a shared name they would use
  // one connection, and the first destructor would cut off the others.
  static QAtomicInt serial;
  name_ = "kw-tray-reader-" + std::to_string(serial.fetchAndAddRelaxed(1));
  QDBusConnection::connectToBus(QString::fromStdString(bus_address), QString::fromStdString(name_));
}

SniTray::~SniTray() { QDBusConnection::disconnectFromBus(QString::fromStdString(name_)); }

bool SniTray::connected() const { return bus(name_).isConnected(); }

std::vector<std::string> SniTray::registered() {
  auto reply = call(name_, kWatcher, kWatcherPath, kProperties, "Get",
                    {QString(kWatcher), QStringLiteral("RegisteredStatusNotifierItems")});
  std::vector<std::string> items;
  // A watcher that does not answer looks the same as one without items: the list is empty.
  if (!reply || reply->isEmpty()) return items;
  QVariant value = reply->front().value<QDBusVariant>().variant();
  QStringList list = value.toStringList();
  // The list can arrive ready-made or still marshalled, and this reads the second form.
  if (value.canConvert<QDBusArgument>()) as_argument(value) >> list;
  for (const auto& entry : list) items.push_back(entry.toStdString());
  return items;
}

std::optional<SniItem> SniTray::find(pid_t pid) {
  for (const auto& entry : registered()) {
    // "<bus name><path>", or a bare bus name for the usual path.
    size_t slash = entry.find('/');
    // ":1.42/StatusNotifierItem" splits into the service ":1.42" and the path from the slash on.
    // Without a slash the whole entry is the service.
    SniItem item{entry.substr(0, slash),
                 slash == std::string::npos ? kDefaultItemPath : entry.substr(slash)};
    auto owner = call(name_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", {QString::fromStdString(item.service)});
    // An entry whose owner has left the bus gets no process id and is passed over. The first match
    // wins if a process has several items.
    if (owner && !owner->isEmpty() && owner->front().toUInt() == uint(pid)) return item;
  }
  return std::nullopt;
}

std::optional<SniProperties> SniTray::properties(const SniItem& item) {
  auto reply = call(name_, QString::fromStdString(item.service), QString::fromStdString(item.path),
                    kProperties, "GetAll", {QString(kItemInterface)});
  if (!reply || reply->isEmpty()) return std::nullopt;
  QVariantMap values;
  as_argument(reply->front()) >> values;
  SniProperties out;
  out.status = values.value("Status").toString().toStdString();
  out.icon_name = values.value("IconName").toString().toStdString();
  // Containers are demarshalled only when the key is there; absent text properties simply become
  // empty strings.
  if (values.contains("IconPixmap")) out.icon_pixmaps = count_pixmaps(as_argument(values.value("IconPixmap")));
  if (values.contains("ToolTip")) parse_tooltip(as_argument(values.value("ToolTip")), out);
  out.menu = values.value("Menu").value<QDBusObjectPath>().path().toStdString();
  return out;
}

std::optional<DbusMenuItem> SniTray::menu(const SniItem& item) {
  auto props = properties(item);
  if (!props || props->menu.empty()) return std::nullopt;
  // The whole tree (depth -1) with every property (no names).
  auto reply = call(name_, QString::fromStdString(item.service), QString::fromStdString(props->menu),
                    kMenuInterface, "GetLayout", {0, -1, QStringList()});
  // The reply is the layout's revision followed by the root item, hence two arguments and the
  // second one parsed.
  if (!reply || reply->size() < 2) return std::nullopt;
  return parse_layout(as_argument(reply->at(1)));
}

bool SniTray::click(const SniItem& item, int id) {
  auto props = properties(item);
  if (!props || props->menu.empty()) return false;
  uint timestamp = uint(QDateTime::currentSecsSinceEpoch());
  // The data must be a variant and the time unsigned to fit the method's signature. True means
  // that the menu answered the call, not that the action has finished.
  return call(name_, QString::fromStdString(item.service), QString::fromStdString(props->menu),
              kMenuInterface, "Event",
              {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), timestamp})
      .has_value();
}

}  // namespace kw::testenv
