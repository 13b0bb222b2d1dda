// The per-user settings store: one key per setting, each written at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::platform {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // None when the key holds no value or a value that cannot be read as that type.
  virtual std::optional<int64_t> integer(std::string_view key) = 0;
  virtual std::optional<bool> boolean(std::string_view key) = 0;
  virtual std::optional<std::string> text(std::string_view key) = 0;
  // A text that may hold several entries: a single text is one entry, a list (what
  // an unquoted comma makes of a line in the settings file) its entries in order.
  virtual std::optional<std::vector<std::string>> text_list(std::string_view key) = 0;
  virtual void set_integer(std::string_view key, int64_t value) = 0;
  virtual void set_boolean(std::string_view key, bool value) = 0;
  virtual void set_text(std::string_view key, std::string_view value) = 0;
};

}  // namespace kw::platform
