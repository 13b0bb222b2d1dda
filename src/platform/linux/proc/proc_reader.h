// Reads a /proc tree: which processes exist, and for one process whether it is an
// application of the user and which identifier names it. The root is a parameter
// so a test can lay out a tree of its own.
//
// A process counts as an application when its real uid is the user's and it is
// neither a kernel thread (no executable, empty command line) nor a zombie; a
// thread's /proc/TID is not listed but can be read, so a Tgid other than its own
// id means a thread. Its identifier, first match wins:
//   1. the desktop-file id in GIO_LAUNCHED_DESKTOP_FILE, only when
//      GIO_LAUNCHED_DESKTOP_FILE_PID is this very process (children inherit both;
//      a terminal started from its desktop file hands them to every shell);
//   2. a known viewer's id for its executable's name (the exe link's basename,
//      " (deleted)" dropped; comm, cut to 15 bytes, when the link is unreadable),
//      unless its command line selects one of the viewer's helper modes;
//   3. none.
// Processes end at any moment: every read can fail, and a failed read only means
// less is known.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::linux_platform {

// One numeric entry of the tree's directory. The inode of /proc/PID is fresh for
// every new process, so an unchanged one means the same process without reading
// anything inside it.
struct ProcListing {
  pid_t pid = 0;
  ino_t inode = 0;
};

struct ProcProcess {
  uint64_t start_time = 0;  // clock ticks after boot, field 22 of stat
  bool application = false;
  std::optional<std::string> identifier;
  std::string executable;  // the exe link's target as read; empty when unreadable
  // Forked and not yet exec'd: the exec that follows may keep the exe link (a
  // program that runs itself again in another mode) and still change what it is.
  bool exec_pending = false;
};

class ProcReader {
 public:
  ProcReader(std::string root, uid_t uid);
  ~ProcReader();
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  // Every numeric entry of the root, in one pass over the directory; false when
  // the root cannot be read (the list is then empty).
  bool list(std::vector<ProcListing>& out);
  // None when the process is gone or its stat is unreadable or malformed.
  std::optional<ProcProcess> read(pid_t pid) const;
  // The exe link's target; empty when unreadable. An exec changes it.
  std::string executable(pid_t pid) const;
  // Whether it has forked and not exec'd since; false when it cannot be read.
  bool exec_pending(pid_t pid) const;
  // Time since boot in the clock ticks of start_time, from the tree's uptime.
  std::optional<uint64_t> uptime_ticks() const;

 private:
  std::string root_;
  uid_t uid_;
  DIR* dir_ = nullptr;
};

}  // namespace kw::linux_platform
