// A /proc tree in a scratch folder, laid out the way the kernel shows it: stat,
// status, comm, cmdline, environ and the exe link under one folder per pid, and
// uptime at the root. A process that ends keeps its folder under a hidden name, so
// a pid used again gets a folder with a new inode, as /proc gives it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kw::linux_platform::testing {

inline const uid_t kUser = getuid();
inline const uid_t kOtherUser = getuid() + 1;
// Uptime of the tree and the start time of a process that has long settled, in
// ticks of 1/100 s.
constexpr double kUptimeSeconds = 5000.0;
constexpr uint64_t kLongAgo = 100;

struct FakeProcess {
  pid_t pid = 0;
  std::string comm = "sleep";
  std::optional<std::string> exe = "/usr/bin/sleep";  // none: the link cannot be read
  std::string cmdline = std::string(
      "sleep\0"
      "30\0",
      9);
  std::string environ = std::string("HOME=/home/user\0", 16);
  uid_t real_uid = kUser;
  uid_t effective_uid = kUser;
  std::optional<pid_t> tgid;  // the pid itself when none
  char state = 'S';
  unsigned long flags = 0x00400000;  // PF_RANDOMIZE, as most processes have it
  uint64_t start_time = kLongAgo;
  std::optional<std::string> stat;    // the whole stat text instead of one built
  std::optional<std::string> status;  // the whole status text instead of one built

  FakeProcess& with_exe(std::optional<std::string> v) {
    exe = std::move(v);
    return *this;
  }
  FakeProcess& with_comm(std::string v) {
    comm = std::move(v);
    return *this;
  }
  FakeProcess& with_cmdline(std::string v) {
    cmdline = std::move(v);
    return *this;
  }
  FakeProcess& with_environ(std::string v) {
    environ = std::move(v);
    return *this;
  }
  FakeProcess& with_uids(uid_t real, uid_t effective) {
    real_uid = real;
    effective_uid = effective;
    return *this;
  }
  FakeProcess& with_tgid(pid_t v) {
    tgid = v;
    return *this;
  }
  FakeProcess& with_state(char v) {
    state = v;
    return *this;
  }
  FakeProcess& with_flags(unsigned long v) {
    flags = v;
    return *this;
  }
  FakeProcess& with_start_time(uint64_t v) {
    start_time = v;
    return *this;
  }
  FakeProcess& with_stat(std::string v) {
    stat = std::move(v);
    return *this;
  }
  FakeProcess& with_status(std::string v) {
    status = std::move(v);
    return *this;
  }
};

inline FakeProcess fake_process(pid_t pid) {
  FakeProcess p;
  p.pid = pid;
  return p;
}

class FakeProcTree {
 public:
  FakeProcTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-proc-XXXXXX").string();
    if (mkdtemp(pattern.data())) root_ = pattern;
    set_uptime(kUptimeSeconds);
  }
  ~FakeProcTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  FakeProcTree(const FakeProcTree&) = delete;
  FakeProcTree& operator=(const FakeProcTree&) = delete;

  const std::string& root() const { return root_; }

  void set_uptime(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f\n", seconds, seconds * 3);
    write(root_ + "/uptime", text);
  }

  // Adds the process, or replaces one with the same pid by a new process.
  void add(const FakeProcess& p) {
    end(p.pid);
    std::filesystem::create_directory(folder(p.pid));
    lay_out(p);
  }

  // The running process changes its exe link, as an exec does.
  void exec(pid_t pid, const std::string& exe) {
    std::filesystem::remove(folder(pid) + "/exe");
    std::filesystem::create_symlink(exe, folder(pid) + "/exe");
  }

  // The running process execs and becomes p, in the same folder.
  void exec(const FakeProcess& p) {
    std::filesystem::remove(folder(p.pid) + "/exe");
    lay_out(p);
  }

  // The process ends: its folder leaves the listing but keeps its inode taken.
  void end(pid_t pid) {
    if (!std::filesystem::exists(folder(pid))) return;
    std::filesystem::rename(folder(pid), root_ + "/.ended-" + std::to_string(++ended_));
  }

 private:
  void lay_out(const FakeProcess& p) {
    const std::string dir = folder(p.pid);
    char stat[512];
    std::snprintf(stat, sizeof stat,
                  "%d (%s) %c 1 %d %d 0 -1 %lu 120 0 0 0 3 1 0 0 20 0 1 0 %llu 8429568 "
                  "224 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n",
                  p.pid, p.comm.c_str(), p.state, p.pid, p.pid, p.flags,
                  static_cast<unsigned long long>(p.start_time));
    write(dir + "/stat", p.stat.value_or(stat));
    char status[512];
    std::snprintf(status, sizeof status,
                  "Name:\t%s\nUmask:\t0022\nState:\t%c\nTgid:\t%d\nNgid:\t0\nPid:\t%d\n"
                  "PPid:\t1\nTracerPid:\t0\nUid:\t%u\t%u\t%u\t%u\nGid:\t0\t0\t0\t0\n",
                  p.comm.c_str(), p.state, p.tgid.value_or(p.pid), p.pid, p.real_uid,
                  p.effective_uid, p.effective_uid, p.effective_uid);
    write(dir + "/status", p.status.value_or(status));
    write(dir + "/comm", p.comm + "\n");
    write(dir + "/cmdline", p.cmdline);
    write(dir + "/environ", p.environ);
    if (p.exe) std::filesystem::create_symlink(*p.exe, dir + "/exe");
  }

  std::string folder(pid_t pid) const { return root_ + "/" + std::to_string(pid); }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string root_;
  int ended_ = 0;
};

// NAME=value entries as /proc/PID/environ holds them, or arguments as cmdline
// does: NUL after each.
inline std::string nul_ended(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& entry : entries) out += entry + '\0';
  return out;
}

}  // namespace kw::linux_platform::testing
