// Finding the newest screenshot file the user has taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw {

// Larger files are not read: the bridge refuses anything bigger anyway.
constexpr uint64_t kMaxScreenshotBytes = 16'777'216;

// A screenshot's name: lower-cased, it ends in ".png" and begins with "screenshot",
// "screen shot" or "cleanshot".
bool is_screenshot_name(const std::string& name);

struct ScreenshotFile {
  std::string path;
  std::string name;  // as listed, in its own letter case
};

// The newest candidate among the folders' direct entries, in the order given and
// then as each folder lists them: a later one wins only when strictly newer. Only
// regular files of at most kMaxScreenshotBytes count, so a pipe or a huge file named
// like a screenshot is passed over. Main thread (a few directory reads).
std::optional<ScreenshotFile> newest_screenshot(const std::vector<std::string>& folders);

// The file's bytes; none when it is unreadable, no longer a regular file or too large.
std::optional<std::vector<uint8_t>> read_screenshot(const std::string& path);

}  // namespace kw
