// An X server of one test's own, which the test stops and starts again: one of the
// test environments' scripts (scripts/testenv/x11: Xvfb and openbox;
// scripts/testenv/xorg-dummy: Xorg with the dummy video driver) runs it from a
// directory named after the test's process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace kw::test {

class PrivateXServer {
 public:
  // The script's files go to parent/name-PID.
  PrivateXServer(std::string script, const std::string& parent, const std::string& name)
      : script_(std::move(script)), dir_(parent + "/" + name + "-" + std::to_string(getpid())) {}
  ~PrivateXServer() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // args: the script's further arguments, quoted by the caller. Whether it started.
  bool start(const std::string& args = "") { return run("start '" + dir_ + "' " + args) == 0; }
  void stop() { run("stop '" + dir_ + "'"); }
  // Other tests' servers take the lowest free display numbers; a number far above
  // them stays this test's to take again after a restart.
  bool start_on_a_high_display() {
    for (int attempt = 0; attempt < kHighDisplayAttempts; ++attempt) {
      int display = kFirstHighDisplay + (int(getpid()) + attempt) % kHighDisplays;
      if (start("--display :" + std::to_string(display))) return true;
    }
    return false;
  }
  const std::string& dir() const { return dir_; }

 private:
  static constexpr int kFirstHighDisplay = 200;
  static constexpr int kHighDisplays = 100;
  static constexpr int kHighDisplayAttempts = 20;

  // The script's exit status; -1 when it did not exit.
  int run(const std::string& args) const {
    int status = std::system(("'" + script_ + "' " + args + " >/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string script_;
  std::string dir_;
};

}  // namespace kw::test
