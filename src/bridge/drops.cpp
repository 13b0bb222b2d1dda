/*
 * Stores an incoming image under a temporary name and gives it a timestamped final name once all
 * bytes are written. An IncomingDrop owns the temporary file from create through append to finish,
 * and removes it if dropped earlier. finish tries a hard link first and falls back to an exclusive
 * create and copy.
 */
#include "bridge/drops.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/file_writes.h"
#include "platform/platform.h"

namespace kw {

namespace {

constexpr const char* kDropsFolderName = "Kestrowin Drops";
constexpr int kMaxNameAttempts = 10'000;

std::atomic<uint64_t> g_temp_counter{0};

enum class Naming { Linked, Taken, NoHardLinks };

Naming link_name(const std::string& temp, const std::string& path) {
  if (g_drop_link(temp.c_str(), path.c_str()) == 0) return Naming::Linked;
  // Errors other than EEXIST all count as lacking hard links; if the cause was something else, the
  // fallback meets it and reports failure.
  return errno == EEXIST ? Naming::Taken : Naming::NoHardLinks;
}

// Every byte of one file into another, by the kernel.
bool copy_whole(int from, int to) {
  struct stat info{};
  if (fstat(from, &info) != 0) return false;
  off_t offset = 0;
  while (offset < info.st_size) {
    ssize_t n = sendfile(to, from, &offset, size_t(info.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the source ended before its recorded size, so the copy is incomplete.
    if (n <= 0) return false;
  }
  return true;
}

enum class Creation { Written, Taken, Failed };

// Creates the final name exclusively, so an existing drop is never replaced, and
// fills it from the temporary file.
Creation create_in_place(const std::string& path, const std::string& temp) {
  int from = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return Creation::Failed;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    Creation result = errno == EEXIST ? Creation::Taken : Creation::Failed;
    close(from);
    return result;
  }
  bool written = copy_whole(from, fd);
  // close runs first so that the descriptor is released even after a failed copy, and because it
  // can itself report a write error.
  written = (close(fd) == 0) && written;
  close(from);
  if (written) return Creation::Written;
  // Reached only after O_EXCL created the file here, so this removes the partial copy and never an
  // earlier drop.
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

std::optional<IncomingDrop> IncomingDrop::create(const std::string& folder) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    // The process id separates running processes and the counter separates drops within one. A
    // leftover file with the same name gives EEXIST, and the next attempt takes a new number.
    std::string temp = folder + "/.Kestrowin-drop-" + std::to_string(getpid()) + "-" +
                       std::to_string(g_temp_counter.fetch_add(1));
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return IncomingDrop(folder, std::move(temp), fd);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Leaves the source with fd -1 and an empty name, so its destructor neither closes nor unlinks
// what now belongs here.
IncomingDrop::IncomingDrop(IncomingDrop&& other) noexcept
    : folder_(std::move(other.folder_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_) {}

IncomingDrop& IncomingDrop::operator=(IncomingDrop&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
  }
  return *this;
}

void IncomingDrop::discard() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!temp_.empty()) unlink(std::exchange(temp_, {}).c_str());
}

bool IncomingDrop::append(std::span<const uint8_t> bytes) {
  // A failure is permanent: later calls skip the write, since bytes added after a gap would make a
  // corrupt image.
  failed_ = failed_ || write_all(fd_, bytes) != 0;
  return !failed_;
}

std::optional<std::string> IncomingDrop::finish(time_t when) && {
  bool written = !failed_;
  written = (close(std::exchange(fd_, -1)) == 0) && written;
  std::string temp = std::exchange(temp_, {});
  if (!written) {
    unlink(temp.c_str());
    return std::nullopt;
  }

  // link() never replaces an existing name, so two drops in one second (even at
  // the same moment) keep both files. Where the file system has no hard links the
  // name is created exclusively instead, which never replaces either.
  std::string stem = folder_ + "/Kestrowin-" + timestamp(when);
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
      // Falls through to create the same path in place; later rounds skip the link attempt.
      hard_links = false;
    }
    Creation creation = create_in_place(path, temp);
    if (creation == Creation::Written) result = path;
    // Only a taken name is worth another number. With two drops in one second, the second finds
    // "stem.png" taken and becomes "stem-2.png".
    if (creation != Creation::Taken) break;
  }
  // After a successful link the file has two names, so removing this one leaves the image under
  // its final name.
  unlink(temp.c_str());
  return result;
}

}  // namespace kw
