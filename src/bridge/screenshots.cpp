/*
 * Chooses a file by name and modification time, then loads it in a separate step.
 * newest_screenshot returns only names and keeps nothing open, so the file may be replaced or
 * removed before read_screenshot opens it. That is why read_screenshot applies the type and size
 * test again, this time to the descriptor it reads from.
 */
#include "bridge/screenshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace kw {

namespace {

constexpr std::array<std::string_view, 3> kNamePrefixes = {"screenshot", "screen shot",
                                                           "cleanshot"};
constexpr std::string_view kNameSuffix = ".png";

bool acceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) && uint64_t(st.st_size) <= kMaxScreenshotBytes;
}

bool later(const timespec& a, const timespec& b) {
  // Seconds decide and nanoseconds only break a tie: 10 s + 5 ns is later than 9 s + 900 ns.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

bool is_screenshot_name(const std::string& name) {
  std::string lower = name;
  // Only ASCII letters change, so the match does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (!lower.ends_with(kNameSuffix)) return false;
  return std::any_of(kNamePrefixes.begin(), kNamePrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::optional<ScreenshotFile> newest_screenshot(const std::vector<std::string>& folders) {
  std::optional<ScreenshotFile> best;
  timespec best_time{};
  for (const auto& folder : folders) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (!is_screenshot_name(name)) continue;
      std::string path = folder + "/" + name;
      struct stat st;
      // stat follows symbolic links, so a link to a regular file counts.
      if (stat(path.c_str(), &st) != 0 || !acceptable(st)) continue;
      if (best && !later(st.st_mtim, best_time)) continue;
      best = ScreenshotFile{path, name};
      best_time = st.st_mtim;
    }
    closedir(dir);
  }
  return best;
}

std::optional<std::vector<uint8_t>> read_screenshot(const std::string& path) {
  // Non-blocking: the name may have been given to a pipe since it was chosen.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::vector<uint8_t>> bytes;
  if (fstat(fd, &st) == 0 && acceptable(st)) {
    // An empty file gives an empty vector, not none; one that grows meanwhile is cut at this size.
    std::vector<uint8_t> data(size_t(st.st_size));
    size_t done = 0;
    bool failed = false;
    while (done < data.size()) {
      ssize_t n = read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // An error discards what was read, while end of file keeps it.
      if (n < 0) failed = true;
      if (n <= 0) break;
      done += size_t(n);
    }
    data.resize(done);  // a file that shrank meanwhile gives what it still held
    if (!failed) bytes = std::move(data);
  }
  close(fd);
  return bytes;
}

}  // namespace kw
