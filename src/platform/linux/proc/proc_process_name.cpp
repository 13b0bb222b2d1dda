/*
 * Tries the target of the exe link first and the start of cmdline second, passing both through one
 * buffer and reducing either to what follows its last slash.
 */
#include "platform/linux/proc/proc_process_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>

namespace kw::linux_platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> process_name(const std::string& proc_root, pid_t pid) {
  // Zero and negative ids name no single process, so no path is built from them.
  if (pid <= 0) return std::nullopt;
  const std::string dir = proc_root + "/" + std::to_string(pid);
  std::array<char, PATH_MAX> buffer;
  ssize_t n = readlink((dir + "/exe").c_str(), buffer.data(), buffer.size());
  // readlink adds no terminator and does not report a cut target, so a completely filled buffer
  // counts as a failure and argv[0] is tried instead.
  if (n > 0 && size_t(n) < buffer.size()) {
    std::string_view path(buffer.data(), size_t(n));
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    if (auto name = last_component(path); !name.empty()) return std::string(name);
  }
  // argv[0] ends at the first NUL; a longer one than the buffer is cut, which
  // only matters for a name that is no executable's.
  int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  n = read(fd, buffer.data(), buffer.size());
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view argv0(buffer.data(), size_t(n));
  // Without a NUL, find gives npos and substr keeps all that was read.
  argv0 = argv0.substr(0, argv0.find('\0'));
  if (auto name = last_component(argv0); !name.empty()) return std::string(name);
  return std::nullopt;
}

}  // namespace kw::linux_platform
