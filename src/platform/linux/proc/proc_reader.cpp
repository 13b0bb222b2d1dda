/*
 * Answers every question about a process through one directory handle, opened by the constructor
 * and closed by the destructor, with entry paths resolved relative to it. read() goes from stat to
 * the exe link and status, and only for an application on to environ, the viewer table and the
 * command line, returning as soon as the answer is settled. The parsing helpers work on views into
 * the caller's buffer, so values are taken out of one file before the buffer is filled from the
 * next. list() moves the handle's read position, while the other methods use only its descriptor.
 */
#include "platform/linux/proc/proc_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>

#include "platform/linux/proc/proc_viewer_executables.h"

namespace kw::linux_platform {

namespace {

// PF_KTHREAD in the flags of stat (field 9).
constexpr unsigned long kKernelThreadFlag = 0x00200000;
// PF_FORKNOEXEC: forked and not yet exec'd, so still the parent's program.
constexpr unsigned long kForkedWithoutExecFlag = 0x00000040;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// The '=' belongs to the key: without it this one would also match the entry of the _PID variable
// below.
constexpr std::string_view kDesktopFileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view kDesktopFilePidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr std::string_view kApplicationsFolder = "/applications/";
// stat and the head of status that holds Tgid and Uid fit with room to spare.
constexpr size_t kSmallFileBytes = 4096;
constexpr size_t kEnvironChunk = 16384;

// Owns one descriptor, so that every early return closes it. A negative one from a failed open may
// be held and is left alone; copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path of an entry relative to the root, such as "123/stat". An empty name gives "123/", the
// process directory itself, which read() uses to ask for its owner.
struct EntryPath {
  char text[64];
  EntryPath(pid_t pid, const char* name) { std::snprintf(text, sizeof text, "%d/%s", pid, name); }
};

// Up to buffer.size() bytes of one file; none when it cannot be opened or read.
std::optional<std::string_view> read_head(int dir, pid_t pid, const char* name,
                                          std::span<char> buffer) {
  Fd fd(openat(dir, EntryPath(pid, name).text, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  size_t used = 0;
  // One read may deliver less than was asked for, so this goes on until the buffer is full or the
  // file ends. A longer file is cut silently: callers pick a buffer that covers the part they
  // need.
  while (used < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += size_t(n);
  }
  return std::string_view(buffer.data(), used);
}

// Reads to the end of a file whose size is not known beforehand. The string grows by a chunk
// before each read and is trimmed to what arrived: 100 bytes of content make it 16384, 100, 16484
// and finally 100 long. An empty file gives an empty string, not none.
std::optional<std::string> read_whole(int dir, pid_t pid, const char* name) {
  Fd fd(openat(dir, EntryPath(pid, name).text, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  for (;;) {
    size_t used = text.size();
    text.resize(used + kEnvironChunk);
    ssize_t n = ::read(fd.get(), text.data() + used, kEnvironChunk);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    if (n < 0) return std::nullopt;
    text.resize(used + size_t(n));
    if (n == 0) return text;
  }
}

// Succeeds only when the number takes up the whole text and fits the type: "12" passes, while
// "12a", " 12" and an empty text do not. The value may have been written even on failure ("12a"
// stores 12), so it counts only when this returns true.
template <class Number>
bool parse_whole(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct StatFields {
  char state = 0;
  unsigned long flags = 0;
  uint64_t start_time = 0;
};

// "pid (comm) state ppid ... flags ... starttime ...": comm may hold spaces and
// ')' itself, so the fields are counted from the last ')'.
std::optional<StatFields> parse_stat(std::string_view stat) {
  size_t open = stat.find(" (");
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field n (from 3, the state) is the (n - 2)-th after the ')'.
  constexpr int kState = 3, kFlags = 9, kStartTime = 22;
  StatFields fields;
  // The last ')' closes field 2, so the first round of the loop reads field 3.
  int field = 2;
  while (field < kStartTime) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    // The rest keeps its leading space, which the next round demands and removes. Two spaces in a
    // row therefore give an empty token, and a line that ends before field 22 an empty rest; both
    // are refused.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    ++field;
    if (token.empty()) return std::nullopt;
    if (field == kState) {
      if (token.size() != 1) return std::nullopt;
      fields.state = token.front();
    } else if (field == kFlags) {
      if (!parse_whole(token, fields.flags)) return std::nullopt;
    } else if (field == kStartTime) {
      if (!parse_whole(token, fields.start_time)) return std::nullopt;
    }
  }
  return fields;
}

// Either may be missing. read() replaces a missing uid by the owner of the process directory, and
// a missing tgid does not count against the process.
struct StatusFields {
  std::optional<uid_t> real_uid;
  std::optional<pid_t> tgid;
};

// The first number after "Name:" on a line of status.
template <class Number>
std::optional<Number> status_number(std::string_view status, std::string_view name) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? status.size() : end + 1;
    // The colon must follow at once, so a longer field name that merely begins with this one is
    // passed over.
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    // A blank value makes the search return npos, and removing more than the view holds is
    // undefined; min caps it, and the empty rest then fails to parse.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    line = line.substr(0, line.find_first_of(" \t"));
    Number value{};
    if (!parse_whole(line, value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The desktop-file id of a file path: relative to an applications folder with
// '/' turned into '-', else the file name; ".desktop" dropped.
std::optional<std::string> desktop_file_id(std::string_view path) {
  // ".../applications/kde/foo.desktop" becomes "kde-foo", and "/opt/foo.desktop" becomes "foo".
  // For a path without any slash, npos + 1 wraps to 0 and the whole text is kept.
  size_t folder = path.rfind(kApplicationsFolder);
  std::string id(folder == std::string_view::npos
                     ? path.substr(path.rfind('/') + 1)
                     : path.substr(folder + kApplicationsFolder.size()));
  for (char& c : id)
    if (c == '/') c = '-';
  if (std::string_view(id).ends_with(kDesktopSuffix)) id.resize(id.size() - kDesktopSuffix.size());
  if (id.empty()) return std::nullopt;
  return id;
}

// NUL-separated NAME=value entries, as /proc/PID/environ holds them.
std::optional<std::string> launched_desktop_file_id(std::string_view variables, pid_t pid) {
  std::optional<std::string_view> file, launched_pid;
  while (!variables.empty()) {
    size_t end = variables.find('\0');
    std::string_view entry = variables.substr(0, end);
    variables = end == std::string_view::npos ? std::string_view() : variables.substr(end + 1);
    // The first of a repeated name counts, as getenv() sees it.
    if (!file && entry.starts_with(kDesktopFileKey)) file = entry.substr(kDesktopFileKey.size());
    if (!launched_pid && entry.starts_with(kDesktopFilePidKey))
      launched_pid = entry.substr(kDesktopFilePidKey.size());
  }
  pid_t owner = 0;
  // With a launched pid of 4321, process 4321 gets the id, but a child 4400 that inherited the
  // same two variables gets none.
  if (!file || !launched_pid || !parse_whole(*launched_pid, owner) || owner != pid)
    return std::nullopt;
  return desktop_file_id(*file);
}

// The result is a view into the argument, so the caller's string must outlive it.
std::string_view executable_name(std::string_view target) {
  if (target.ends_with(kDeletedSuffix)) target.remove_suffix(kDeletedSuffix.size());
  return target.substr(target.rfind('/') + 1);
}

}  // namespace

// The parameter has been moved from by the time the directory is opened, so the path comes from
// root_. That relies on root_ being declared before dir_. A failed open leaves dir_ null, which
// each method checks for.
ProcReader::ProcReader(std::string root, uid_t uid)
    : root_(std::move(root)), uid_(uid), dir_(opendir(root_.c_str())) {}

ProcReader::~ProcReader() {
  if (dir_) closedir(dir_);
}

bool ProcReader::list(std::vector<ProcListing>& out) {
  out.clear();
  if (!dir_) return false;
  // Rewinding the open directory lists it afresh without opening it again.
  rewinddir(dir_);
  while (dirent* entry = readdir(dir_)) {
    pid_t pid = 0;
    // The number parser alone would accept a minus sign, as pid_t is signed; asking for a first
    // digit from 1 to 9 also rules out zero.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (!parse_whole(std::string_view(entry->d_name), pid)) continue;
    out.push_back({pid, entry->d_ino});
  }
  return true;
}

std::string ProcReader::executable(pid_t pid) const {
  if (!dir_) return {};
  std::array<char, 4096> target;
  ssize_t n = readlinkat(dirfd(dir_), EntryPath(pid, "exe").text, target.data(), target.size());
  // A target that fills the buffer may have been cut, so it is reported as unreadable rather than
  // as a wrong path.
  if (n <= 0 || size_t(n) == target.size()) return {};
  return std::string(target.data(), size_t(n));
}

bool ProcReader::exec_pending(pid_t pid) const {
  if (!dir_) return false;
  std::array<char, kSmallFileBytes> buffer;
  auto stat_text = read_head(dirfd(dir_), pid, "stat", buffer);
  auto stat = stat_text ? parse_stat(*stat_text) : std::nullopt;
  // Tests the same flag as read(), so a caller can compare this answer with the exec_pending of an
  // earlier read.
  return stat && (stat->flags & kForkedWithoutExecFlag);
}

std::optional<ProcProcess> ProcReader::read(pid_t pid) const {
  if (!dir_) return std::nullopt;
  const int dir = dirfd(dir_);
  std::array<char, kSmallFileBytes> buffer;

  auto stat_text = read_head(dir, pid, "stat", buffer);
  if (!stat_text) return std::nullopt;
  auto stat = parse_stat(*stat_text);
  if (!stat) return std::nullopt;

  ProcProcess process;
  process.start_time = stat->start_time;
  process.exec_pending = (stat->flags & kForkedWithoutExecFlag) != 0;
  // Filled in before the early returns below, so a process that is no application still carries
  // its link for a later comparison with executable().
  process.executable = executable(pid);
  // A process that exists but is no application is returned with application false; none is kept
  // for one that could not be examined.
  if ((stat->flags & kKernelThreadFlag) || stat->state == 'Z' || stat->state == 'X') return process;

  StatusFields status;
  if (auto text = read_head(dir, pid, "status", buffer)) {
    status.real_uid = status_number<uid_t>(*text, "Uid");
    status.tgid = status_number<pid_t>(*text, "Tgid");
  }
  if (!status.real_uid) {
    struct stat owner;
    if (fstatat(dir, EntryPath(pid, "").text, &owner, 0) != 0) return std::nullopt;
    status.real_uid = owner.st_uid;
  }
  if (*status.real_uid != uid_ || (status.tgid && *status.tgid != pid)) return process;

  if (process.executable.empty()) {
    // One byte is enough to tell an empty command line from any other.
    std::array<char, 1> first;
    auto cmdline = read_head(dir, pid, "cmdline", first);
    if (!cmdline || cmdline->empty()) return process;  // a kernel thread
  }
  // From here on the process is an application, and the remaining steps only look for its
  // identifier. A failure among them leaves that out without undoing this.
  process.application = true;

  if (auto variables = read_whole(dir, pid, "environ")) {
    process.identifier = launched_desktop_file_id(*variables, pid);
    if (process.identifier) return process;
  }
  const ViewerExecutable* viewer = nullptr;
  // comm is consulted only when the link is unreadable: a readable link with an unknown name ends
  // the search.
  if (!process.executable.empty()) {
    viewer = viewer_for_executable(executable_name(process.executable));
  } else if (auto comm = read_head(dir, pid, "comm", buffer)) {
    if (comm->ends_with('\n')) comm->remove_suffix(1);
    viewer = viewer_for_comm(*comm);
  }
  if (!viewer) return process;
  // A helper is the viewer's program without the viewer; an unreadable command
  // line says nothing against the viewer.
  auto cmdline = read_whole(dir, pid, "cmdline");
  if (!cmdline || !runs_as_helper(*viewer, *cmdline))
    process.identifier = std::string(viewer->identifier);
  return process;
}

std::optional<uint64_t> ProcReader::uptime_ticks() const {
  if (!dir_) return std::nullopt;
  std::array<char, 128> buffer;
  Fd fd(openat(dirfd(dir_), "uptime", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer.data(), size_t(n));
  text = text.substr(0, text.find(' '));
  double seconds = 0;
  // Written as a negated comparison so that a NaN, which compares false with everything, is
  // refused along with negative numbers.
  if (!parse_whole(text, seconds) || !(seconds >= 0)) return std::nullopt;
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  // An uptime of "123.45 ..." at 100 ticks per second gives 12345. Rounding matters because the
  // product can fall just below the whole number, where truncation would lose a tick.
  return uint64_t(std::llround(seconds * double(ticks_per_second)));
}

}  // namespace kw::linux_platform
