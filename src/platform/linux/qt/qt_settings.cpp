#include "platform/linux/qt/qt_settings.h"

#include <charconv>

namespace kw::linux_platform {

namespace {

QString qt_key(std::string_view key) { return QString::fromUtf8(key.data(), qsizetype(key.size())); }

// Booleans read as 1 and 0 and integers as booleans, as the defaults store of the
// program's other home does; anything else that is not a whole decimal number is
// unreadable.
std::optional<int64_t> parse_integer(const QString& text) {
  if (text == QLatin1String("true")) return 1;
  if (text == QLatin1String("false")) return 0;
  std::string digits = text.toStdString();
  const char* last = digits.data() + digits.size();
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

QtSettingsStore::QtSettingsStore(const QString& file) : settings_(file, QSettings::IniFormat) {}

std::optional<QString> QtSettingsStore::read(std::string_view key) {
  QVariant value = settings_.value(qt_key(key));
  // Values set in this process keep their type until the file is read again;
  // a list (an unquoted comma in a hand-edited file) is no single value.
  switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
      return value.toString();
    default:
      return std::nullopt;
  }
}

void QtSettingsStore::write(std::string_view key, const QVariant& value) {
  settings_.setValue(qt_key(key), value);
  settings_.sync();
}

std::optional<int64_t> QtSettingsStore::integer(std::string_view key) {
  auto text = read(key);
  return text ? parse_integer(*text) : std::nullopt;
}

std::optional<bool> QtSettingsStore::boolean(std::string_view key) {
  auto number = integer(key);
  if (!number) return std::nullopt;
  return *number != 0;
}

std::optional<std::string> QtSettingsStore::text(std::string_view key) {
  auto text = read(key);
  if (!text) return std::nullopt;
  return text->toStdString();
}

std::optional<std::vector<std::string>> QtSettingsStore::text_list(std::string_view key) {
  QVariant value = settings_.value(qt_key(key));
  if (value.typeId() == QMetaType::QStringList) {
    std::vector<std::string> entries;
    for (const QString& entry : value.toStringList()) entries.push_back(entry.toStdString());
    return entries;
  }
  auto single = text(key);
  if (!single) return std::nullopt;
  return std::vector<std::string>{std::move(*single)};
}

void QtSettingsStore::set_integer(std::string_view key, int64_t value) {
  write(key, QVariant::fromValue(qlonglong(value)));
}

void QtSettingsStore::set_boolean(std::string_view key, bool value) { write(key, value); }

void QtSettingsStore::set_text(std::string_view key, std::string_view value) {
  write(key, QString::fromUtf8(value.data(), qsizetype(value.size())));
}

}  // namespace kw::linux_platform
