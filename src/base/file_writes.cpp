/*
 * Raw descriptor writes that report errors as errno values, and a file replacement built on them.
 * The text overload hands its bytes to the span one, which holds the only write loop.
 */
#include "base/file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kw {

int write_all(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: do not spin
    p += n;
    left -= size_t(n);
  }
  return 0;
}

int write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

int replace_file(const std::string& path, std::string_view text, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The same folder keeps both names on one filesystem, which rename needs.
  std::string temp = dir + "/." + name + ".kestrowin-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkostemp creates the file for its owner alone; fchmod sets the exact mode, untouched by the
  // umask.
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (!error) error = write_all(fd, text);
  if (!error && ::fsync(fd) != 0) error = errno;
  // Closed on failure too, keeping the first error.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

}  // namespace kw
