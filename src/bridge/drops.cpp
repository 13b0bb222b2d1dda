#include "bridge/drops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/file_writes.h"
#include "platform/platform.h"

namespace kw {

namespace {

constexpr const char* kDropsFolderName = "Kestrowin Drops";
constexpr int kMaxNameAttempts = 10'000;

std::atomic<uint64_t> g_temp_counter{0};

// A new hidden file in the folder, created with the user's usual permissions.
int create_temp_file(const std::string& folder, std::string& path) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    path = folder + "/.Kestrowin-drop-" + std::to_string(getpid()) + "-" +
           std::to_string(g_temp_counter.fetch_add(1));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

enum class Naming { Linked, Taken, NoHardLinks };

Naming link_name(const std::string& temp, const std::string& path) {
  if (g_drop_link(temp.c_str(), path.c_str()) == 0) return Naming::Linked;
  return errno == EEXIST ? Naming::Taken : Naming::NoHardLinks;
}

enum class Creation { Written, Taken, Failed };

// Creates the final name exclusively, so an existing drop is never replaced.
Creation create_in_place(const std::string& path, std::span<const uint8_t> image) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Creation::Taken : Creation::Failed;
  bool written = write_all(fd, image) == 0;
  written = (close(fd) == 0) && written;
  if (written) return Creation::Written;
  unlink(path.c_str());
  return Creation::Failed;
}

std::string timestamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

int (*g_drop_link)(const char* from, const char* to) = ::link;

std::string kestrowin_drops_dir() {
  auto* workspace = platform::current().workspace;
  std::filesystem::path folder =
      std::filesystem::path(workspace ? workspace->desktop_directory() : "") / kDropsFolderName;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder.string();
}

std::optional<std::string> write_drop_file(const std::string& folder, time_t when,
                                           std::span<const uint8_t> image) {
  std::string temp;
  int fd = create_temp_file(folder, temp);
  if (fd < 0) return std::nullopt;
  bool written = write_all(fd, image) == 0;
  written = (close(fd) == 0) && written;
  if (!written) {
    unlink(temp.c_str());
    return std::nullopt;
  }

  // link() never replaces an existing name, so two drops in one second (even at
  // the same moment) keep both files. Where the file system has no hard links the
  // name is created exclusively instead, which never replaces either.
  std::string stem = folder + "/Kestrowin-" + timestamp(when);
  std::optional<std::string> result;
  bool hard_links = true;
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string path = n == 1 ? stem + ".png" : stem + "-" + std::to_string(n) + ".png";
    if (hard_links) {
      Naming naming = link_name(temp, path);
      if (naming == Naming::Linked) {
        result = path;
        break;
      }
      if (naming == Naming::Taken) continue;
      hard_links = false;
    }
    Creation creation = create_in_place(path, image);
    if (creation == Creation::Written) result = path;
    if (creation != Creation::Taken) break;
  }
  unlink(temp.c_str());
  return result;
}

}  // namespace kw
