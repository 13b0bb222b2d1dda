// The name a process goes by, as a user would name it: its executable's file name
// (" (deleted)" dropped, as after an upgrade), else the last component of argv[0].
// comm is not used: the kernel cuts it to 15 bytes. argv[0] stays readable where
// the executable does not: another user's process, or one that made itself
// non-dumpable, as prompts guarding secrets do. The root is a parameter so a test
// can lay out a tree of its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kw::linux_platform {

// None when the process is gone, a kernel thread or a zombie with neither.
std::optional<std::string> process_name(const std::string& proc_root, pid_t pid);

}  // namespace kw::linux_platform
