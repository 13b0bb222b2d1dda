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

// An image drop as it arrives: a hidden temporary file in the folder, written
// piece by piece, which gets its name only once complete. Until then nothing of it
// is visible, and destroying it removes the temporary file, so a drop cut short
// leaves nothing behind. Used by one thread at a time (it may change hands).
class IncomingDrop {
 public:
  // A new temporary file in the folder, created with the user's usual permissions;
  // none when it cannot be created.
  static std::optional<IncomingDrop> create(const std::string& folder);

  IncomingDrop(IncomingDrop&& other) noexcept;
  IncomingDrop& operator=(IncomingDrop&& other) noexcept;
  ~IncomingDrop() { discard(); }

  const std::string& folder() const { return folder_; }

  // Appends the bytes; false when the file did not take them all.
  bool append(std::span<const uint8_t> bytes);

  // Names the complete image "Kestrowin-yyyyMMdd-HHmmss.png" (local time of
  // `when`), or with "-2", "-3", ... before ".png" while that name is taken, so a
  // drop never replaces another. The file appears complete or not at all, except
  // on a file system without hard links (vfat, exFAT, some FUSE), where the final
  // name is created exclusively and filled in place. Returns the path; the
  // temporary file is gone either way.
  std::optional<std::string> finish(time_t when) &&;

 private:
  IncomingDrop(std::string folder, std::string temp, int fd)
      : folder_(std::move(folder)), temp_(std::move(temp)), fd_(fd) {}
  void discard();  // closes and removes the temporary file, if any

  std::string folder_;
  std::string temp_;  // empty once moved from or finished
  int fd_ = -1;
  bool failed_ = false;  // a write failed: the drop can no longer be finished
};

// The call that gives a finished drop its name (link(2)); tests put in one that
// fails as a file system without hard links does.
extern int (*g_drop_link)(const char* from, const char* to);

}  // namespace kw
