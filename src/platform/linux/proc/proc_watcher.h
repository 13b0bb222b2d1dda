// The user's running applications, kept up to date from a /proc tree at the cost
// of little more than listing its directory.
//
// Each refresh lists the tree once. A process is known by its pid and the inode
// of /proc/PID, which is new for every new process, so a pid that was reused
// reads as a new process; its start time (stat field 22) confirms it when the
// inode changed for another reason. Only processes not seen before are read, with
// one exception: a process in its first seconds may still exec (a launcher's
// child before it runs the program, a wrapper script that execs the real one), so
// until it settles it is read again when its exe link changed, or when it was
// read between a fork and its exec (the same program run again in another mode
// keeps the link) and has exec'd since. A later exec is not seen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/proc/proc_reader.h"

namespace kw::linux_platform {

struct ProcApplication {
  pid_t pid = 0;
  std::optional<std::string> identifier;
};

class ProcWatcher {
 public:
  ProcWatcher(std::string root, uid_t uid);

  // Lists the tree and reads what is new; true when an application appeared or
  // went away or its identifier changed. A tree that cannot be opened has no
  // applications.
  bool refresh();
  // The applications as of the last refresh, by pid.
  std::vector<ProcApplication> applications() const;

 private:
  struct Entry {
    ProcListing listing;
    bool settled = false;  // past the age at which it may still exec
    ProcProcess process;
  };

  // Reads a process for the first time.
  void read_into(Entry& entry);
  // Reads it again; true when that changed what the list shows.
  bool read_again(Entry& entry);
  // Reads it again when it is young and its exe link changed; true when that
  // changed what the list shows.
  bool look_again_if_young(Entry& entry);
  void settle(Entry& entry);

  ProcReader reader_;
  std::vector<Entry> entries_;  // every listed process, by pid
  std::vector<Entry> next_;     // the next entries_, kept for its storage
  std::vector<ProcListing> listing_;
  size_t unsettled_ = 0;
  // The refresh's time since boot, read at most once per refresh when needed.
  std::optional<uint64_t> now_;
  bool now_read_ = false;
};

}  // namespace kw::linux_platform
