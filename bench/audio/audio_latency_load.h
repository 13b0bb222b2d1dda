// Full CPU load for the latency benchmark: busy processes, as many per core as
// asked. Each child only spins (no allocation, no locks: it is forked from a
// process with threads).
#pragma once

#include <unistd.h>

#include <algorithm>

#include "../processes.h"

namespace kw::bench {

class BusyProcesses : public Children {
 public:
  explicit BusyProcesses(int per_core)
      : Children(per_core * std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L), [] {
          for (volatile unsigned long spin = 0;;) spin = spin + 1;
        }) {}
};

}  // namespace kw::bench
