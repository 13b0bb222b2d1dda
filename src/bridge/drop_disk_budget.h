// The disk a Host lets its drops take: a drop may not leave the drops folder's
// file system with less free than a tenth of it, or 1 GiB on disks over 10 GiB,
// so a peer sending drops in a loop cannot fill the user's disk. A drop over the
// budget is refused; nothing already saved is ever deleted to make room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw {

constexpr uint64_t kDropReserveDivisor = 10;                      // a tenth of the disk...
constexpr uint64_t kDropReserveCapBytes = 1024ull * 1024 * 1024;  // ...but never over 1 GiB

struct DiskSpace {
  uint64_t total = 0;      // bytes of the file system
  uint64_t available = 0;  // bytes an unprivileged writer may still use
};

// The file system holding `path`; none when it cannot be read.
std::optional<DiskSpace> disk_space_of(const std::string& path);

// Free space every drop must leave on a file system of `total` bytes.
constexpr uint64_t drop_reserve(uint64_t total) {
  uint64_t tenth = total / kDropReserveDivisor;
  return tenth < kDropReserveCapBytes ? tenth : kDropReserveCapBytes;
}

// Whether `incoming` more bytes leave the reserve free.
constexpr bool leaves_drop_reserve(const DiskSpace& space, uint64_t incoming) {
  return space.available >= incoming && space.available - incoming >= drop_reserve(space.total);
}

}  // namespace kw
