// The Host's folder of received images, "Desktop/Kestrowin Drops" in the home folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace kw {

// The folder's full path; creates it (and missing parents) first, ignoring failure.
std::string kestrowin_drops_dir();

// Writes the image as "Kestrowin-yyyyMMdd-HHmmss.png" (local time of `when`), or
// with "-2", "-3", ... before ".png" while that name is taken, so a drop never
// replaces another. The file appears complete or not at all. Returns the path.
std::optional<std::string> write_drop_file(const std::string& folder, time_t when,
                                           std::span<const uint8_t> image);

}  // namespace kw
