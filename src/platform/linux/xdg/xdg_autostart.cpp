#include "platform/linux/xdg/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file_writes.h"
#include "platform/linux/desktop_app_id.h"

namespace kw::linux_platform {

namespace {

std::string config_home_of_process() {
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

}  // namespace

std::string desktop_exec_value(const std::string& executable) {
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone '%' would start a field code
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrowin\n"
         "Comment=Headless Computer Companion\n"
         "Exec=" + desktop_exec_value(executable) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::string config_home)
    : path_(std::move(config_home) + "/autostart/" + kDesktopAppId + ".desktop") {}

XdgAutostart::XdgAutostart() : XdgAutostart(config_home_of_process()) {}

bool XdgAutostart::exists() {
  struct stat st;
  return ::lstat(path_.c_str(), &st) == 0;
}

// Replaced in one step: a session that reads the folder meanwhile sees the old
// entry or the new one, never half of one.
bool XdgAutostart::write(const std::string& executable) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  return replace_file(path_, autostart_entry(executable), 0644) == 0;
}

bool XdgAutostart::remove() {
  return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kw::linux_platform
