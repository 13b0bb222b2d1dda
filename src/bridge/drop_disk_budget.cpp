/*
 * Reads a file system's total and available bytes through statvfs.
 */
#include "bridge/drop_disk_budget.h"

#include <sys/statvfs.h>

namespace kw {

std::optional<DiskSpace> disk_space_of(const std::string& path) {
  struct statvfs fs{};
  if (statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // Block counts are in f_frsize units; f_bsize stands in when that is zero.
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  return DiskSpace{uint64_t(fs.f_blocks) * unit, uint64_t(fs.f_bavail) * unit};
}

}  // namespace kw
