// The settings store on QSettings: one INI file per user, each set written through
// at once. INI keeps every value as text, so reads parse it back strictly.
#pragma once

#include <QSettings>

#include "platform/settings_store.h"

namespace kw::linux_platform {

class QtSettingsStore : public platform::SettingsStore {
 public:
  explicit QtSettingsStore(const QString& file);

  std::optional<int64_t> integer(std::string_view key) override;
  std::optional<bool> boolean(std::string_view key) override;
  std::optional<std::string> text(std::string_view key) override;
  std::optional<std::vector<std::string>> text_list(std::string_view key) override;
  void set_integer(std::string_view key, int64_t value) override;
  void set_boolean(std::string_view key, bool value) override;
  void set_text(std::string_view key, std::string_view value) override;

 private:
  std::optional<QString> read(std::string_view key);
  void write(std::string_view key, const QVariant& value);

  QSettings settings_;
};

}  // namespace kw::linux_platform
