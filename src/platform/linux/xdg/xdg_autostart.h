// The login item as an XDG autostart entry of the current user:
// $XDG_CONFIG_HOME/autostart/com.quorvane.kestrowin.desktop (~/.config without
// it). Desktop sessions start such an entry once per login and never restart it.
#pragma once

#include <string>

#include "platform/login_item.h"

namespace kw::linux_platform {

class XdgAutostart : public platform::LoginItem {
 public:
  // The folder that holds the user's configuration ($XDG_CONFIG_HOME or ~/.config).
  explicit XdgAutostart(std::string config_home);
  // From the process environment.
  XdgAutostart();

  std::string path() override { return path_; }
  bool exists() override;
  bool write(const std::string& executable) override;
  bool remove() override;

 private:
  std::string path_;
};

// The Exec value that runs `executable` with no arguments: quoted as the Desktop
// Entry rules require (so spaces, quotes, '%' and backslashes survive), then escaped
// as a key-file string.
std::string desktop_exec_value(const std::string& executable);

// The whole entry.
std::string autostart_entry(const std::string& executable);

}  // namespace kw::linux_platform
