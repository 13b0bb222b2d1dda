#include "platform/linux/qt/qt_workspace.h"

#include <QDesktopServices>
#include <QDir>
#include <QSysInfo>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kw::linux_platform {

namespace {

constexpr std::string_view kPrettyHostnameKey = "PRETTY_HOSTNAME=";
constexpr auto kMachineInfoPath = "/etc/machine-info";

// One shell-quoted value: double quotes take backslash escapes, single quotes
// none, and outside quotes a backslash escapes the next character.
std::optional<std::string> unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (c == '\\') {
      if (++i == value.size()) return std::nullopt;
      out += value[i];
    } else if (quote == '"') {
      if (c == '"') quote = 0; else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  if (quote) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::optional<std::string> name;
  while (!machine_info.empty()) {
    size_t end = machine_info.find('\n');
    std::string_view line = machine_info.substr(0, end);
    machine_info = end == std::string_view::npos ? std::string_view() : machine_info.substr(end + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.starts_with(kPrettyHostnameKey)) name = unquote(line.substr(kPrettyHostnameKey.size()));
  }
  if (name && name->empty()) return std::nullopt;
  return name;
}

bool QtWorkspace::open_folder(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string QtWorkspace::home_directory() { return QDir::homePath().toStdString(); }

std::optional<std::string> QtWorkspace::localized_computer_name() {
  std::ifstream file(kMachineInfoPath);
  std::stringstream text;
  text << file.rdbuf();
  if (auto name = pretty_hostname(text.str())) return name;
  QString host = QSysInfo::machineHostName();
  if (host.isEmpty()) return std::nullopt;
  return host.toStdString();
}

std::string QtWorkspace::executable_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace kw::linux_platform
