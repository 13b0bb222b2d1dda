#include "bridge/drops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "bridge/protocol.h"
#include "platform/platform.h"

namespace kw {

namespace {

constexpr const char* kDropsSubfolder = "Desktop/Kestrowin Drops";
constexpr int kMaxNameAttempts = 10'000;

bool write_whole_file(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

std::string timestamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

std::string kestrowin_drops_dir() {
  auto* workspace = platform::current().workspace;
  std::filesystem::path folder =
      std::filesystem::path(workspace ? workspace->home_directory() : "") / kDropsSubfolder;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder.string();
}

std::optional<std::string> write_drop_file(const std::string& folder, time_t when,
                                           std::span<const uint8_t> image) {
  std::string temp = folder + "/.Kestrowin-drop-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return std::nullopt;
  bool written = write_whole_file(fd, image);
  written = (close(fd) == 0) && written;
  if (!written) {
    unlink(temp.c_str());
    return std::nullopt;
  }
  fchmodat(AT_FDCWD, temp.c_str(), 0644, 0);

  // link() never replaces an existing name, so two drops in one second (even at
  // the same moment) keep both files.
  std::string stem = folder + "/Kestrowin-" + timestamp(when);
  std::optional<std::string> result;
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string path = n == 1 ? stem + ".png" : stem + "-" + std::to_string(n) + ".png";
    if (link(temp.c_str(), path.c_str()) == 0) {
      result = path;
      break;
    }
    if (errno != EEXIST) break;
  }
  unlink(temp.c_str());
  return result;
}

}  // namespace kw
