#include "platform/linux/qt/qt_workspace.h"

#include <unistd.h>

#include <QDesktopServices>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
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

QtWorkspace::QtWorkspace() : applications_("/proc", getuid()) {}

QtWorkspace::~QtWorkspace() = default;

std::vector<platform::RunningApplication> QtWorkspace::running_applications() {
  last_asked_ = std::chrono::steady_clock::now();
  // With the timer running, refreshing here would take a change away from the
  // notification that is due to report it.
  if (!refresh_timer_ || !refresh_timer_->isActive()) {
    applications_.refresh();
    if (refresh_timer_) refresh_timer_->start();  // a resting watch wakes
  }
  std::vector<platform::RunningApplication> running;
  for (auto& application : applications_.applications())
    running.push_back({.terminated = false, .bundle_identifier = std::move(application.identifier)});
  return running;
}

void QtWorkspace::on_application_launched_or_terminated(std::function<void()> handler) {
  handlers_.push_back(std::move(handler));
  if (refresh_timer_) return;
  // What runs now is the starting point, not a launch.
  applications_.refresh();
  last_asked_ = std::chrono::steady_clock::now();
  refresh_timer_ = std::make_unique<QTimer>();
  refresh_timer_->setInterval(kApplicationsRefreshInterval);
  QObject::connect(refresh_timer_.get(), &QTimer::timeout, refresh_timer_.get(),
                   [this] { refresh_applications(); });
  refresh_timer_->start();
}

void QtWorkspace::refresh_applications() {
  if (std::chrono::steady_clock::now() - last_asked_ > kApplicationsWatchRest) {
    refresh_timer_->stop();
    return;
  }
  if (!applications_.refresh()) return;
  // A handler may register another; that one hears from the next change on.
  for (size_t i = 0, count = handlers_.size(); i < count; ++i) {
    auto handler = handlers_[i];
    handler();
  }
}

bool QtWorkspace::open_folder(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

// Qt reads the XDG user directories (user-dirs.dirs); without an entry the desktop
// is ~/Desktop and the pictures folder ~/Pictures.
std::string QtWorkspace::desktop_directory() {
  return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString();
}

std::string QtWorkspace::pictures_directory() {
  return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
}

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
