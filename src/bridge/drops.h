// The Host's folder of received images, "Kestrowin Drops" in the desktop folder.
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
// replaces another. The file appears complete or not at all, except on a file
// system without hard links (vfat, exFAT, some FUSE), where the final name is
// created exclusively and written in place. Returns the path. Called from the
// bridge's handler threads.
std::optional<std::string> write_drop_file(const std::string& folder, time_t when,
                                           std::span<const uint8_t> image);

// The call that gives a finished drop its name (link(2)); tests put in one that
// fails as a file system without hard links does.
extern int (*g_drop_link)(const char* from, const char* to);

}  // namespace kw
