// Desktop notifications on a private session bus with a stand-in notification
// service (scripts/testenv/notification-server): each result is shown, a newer one
// replaces the one before, and without the service nothing waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/qt/dbus_notifications.h"

namespace kw::linux_platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the event loop until `done` or the time is up.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(bus("start"), 0);
    std::ifstream(dir_ + "/address") >> address_;
    ASSERT_FALSE(address_.empty());
    std::filesystem::remove(notes_);
    std::filesystem::remove(notes_ + ".ready");
    std::string env_bus = "DBUS_SESSION_BUS_ADDRESS=";
    env_bus += address_;
    const std::string server = script("notification-server");
    const char* argv[] = {server.c_str(), notes_.c_str(), nullptr};
    const char* envp[] = {env_bus.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&server_, server.c_str(), nullptr, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
              0);
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(notes_ + ".ready"); }, 10s));
    // Before the first use of the session bus in this process.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    stop_server();
    bus("stop");
  }
  // The private session bus's script: start or stop.
  int bus(const char* command) {
    std::string line = "'";
    line += script("session-bus");
    line += "' ";
    line += command;
    line += " '";
    line += dir_;
    line += "' >/dev/null";
    return std::system(line.c_str());
  }
  void stop_server() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = 0;
  }
  static std::string script(const char* name) {
    std::string path = KW_TESTENV_SCRIPTS;
    path += '/';
    path += name;
    return path;
  }

  const std::string dir_ = KW_NOTIFICATIONS_TESTENV_DIR;
  const std::string notes_ = dir_ + "/notes";
  std::string address_;
  pid_t server_ = 0;
};

TEST_F(NotificationsTest, EachResultIsShownInPlaceOfTheLastAndNothingWaitsWithoutTheService) {
  DbusNotifications notifications;
  notifications.notify("Copied text sent to Remote Host clipboard");
  ASSERT_TRUE(spin_until([&] { return lines_of(notes_).size() == 1; }, 5s));
  spin_until([] { return false; }, 300ms);  // the service's answer: the id to replace
  notifications.notify("Could not reach Remote Host bridge (port 18996)");
  ASSERT_TRUE(spin_until([&] { return lines_of(notes_).size() == 2; }, 5s));
  EXPECT_EQ(lines_of(notes_),
            (std::vector<std::string>{
                "0\t1\tKestrowin\tcom.quorvane.kestrowin\tcom.quorvane.kestrowin\tKestrowin\t"
                "Copied text sent to Remote Host clipboard",
                "1\t1\tKestrowin\tcom.quorvane.kestrowin\tcom.quorvane.kestrowin\tKestrowin\t"
                "Could not reach Remote Host bridge (port 18996)"}));

  stop_server();
  const auto start = Clock::now();
  notifications.notify("Pulled Remote Host clipboard");
  EXPECT_LT(Clock::now() - start, 100ms) << "no wait for a service that is not there";
  spin_until([] { return false; }, 300ms);  // its error reply arrives and is dropped
}

}  // namespace
}  // namespace kw::linux_platform
