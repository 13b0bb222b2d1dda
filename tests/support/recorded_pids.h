// The PIDs that scripts/testenv/x11 records, one "PID START-TIME NAME" line each.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kw::test {

// The recorded PID of `program` in the file, 0 when none.
inline int recorded_pid(const std::string& pids_file, const std::string& program) {
  std::ifstream in(pids_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int pid = 0;
    std::string started, name;
    if (fields >> pid >> started >> name && name == program) return pid;
  }
  return 0;
}

}  // namespace kw::test
