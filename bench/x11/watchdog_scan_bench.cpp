// One watchdog scan (the window list read from the X server, then the prompt
// rules) with 50 and with 500 windows on screen, next to a bare read of the window
// manager's stacking list (xcb_ewmh, one round trip) of the same display in the
// same run, and next to the floor of any scan that names every window's owner: the
// stacking list plus one _NET_WM_PID read per window, sent at once. The windows
// belong to this process; a scan reads /proc once per owner.
//
// Run on a desktop of its own: bench/x11/watchdog_scan.sh (starts Xvfb + openbox).
// Usage: watchdog_scan_bench [WINDOW_MANAGER_PID]   (DISPLAY names the desktop)
// With the window manager's PID the rounds start only once it has gone quiet: it
// goes on with new windows for a while after it shows them, and its requests
// would share the server with the scans.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../median.h"
#include "platform/linux/x11/x11_window_list.h"
#include "platform/platform.h"
#include "services/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 200;
constexpr int kWindowCounts[] = {50, 500};
constexpr auto kManageTimeout = std::chrono::seconds(60);
constexpr auto kQuietWindow = std::chrono::milliseconds(500);
constexpr auto kQuietTimeout = std::chrono::seconds(120);
constexpr int32_t kUserPosition = 1;  // WM_NORMAL_HINTS flag USPosition

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Desktop {
 public:
  Desktop() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    ewmh_ok_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
  }
  ~Desktop() {
    if (ewmh_ok_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(c_);
  }
  bool ok() const { return ewmh_ok_; }

  // Adds windows until `count` exist, each 200 x 100 with this process as owner.
  void grow_to(int count) {
    uint32_t pid = uint32_t(getpid());
    while (int(windows_.size()) < count) {
      xcb_window_t w = xcb_generate_id(c_);
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 200, 100, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
      xcb_ewmh_set_wm_pid(&ewmh_, w, pid);
      // Placed where asked: the window manager's search for a free spot grows with
      // the square of the windows and would share the server with the scans.
      int i = int(windows_.size());
      int32_t hints[18] = {kUserPosition, (i * 7) % 1000, (i * 5) % 700};
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                          XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
      xcb_map_window(c_, w);
      windows_.push_back(w);
    }
    xcb_flush(c_);
  }

  // The stacking list and every window's _NET_WM_PID, read the bare way; the
  // number of windows that had one.
  int pids_read() {
    xcb_ewmh_get_windows_reply_t list;
    if (!xcb_ewmh_get_client_list_stacking_reply(
            &ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0), &list, nullptr))
      return -1;
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(list.windows_len);
    for (uint32_t i = 0; i < list.windows_len; ++i)
      cookies.push_back(xcb_ewmh_get_wm_pid(&ewmh_, list.windows[i]));
    int found = 0;
    for (auto cookie : cookies) {
      uint32_t pid = 0;
      found += xcb_ewmh_get_wm_pid_reply(&ewmh_, cookie, &pid, nullptr) ? 1 : 0;
    }
    xcb_ewmh_get_windows_reply_wipe(&list);
    return found;
  }

  // The stacking list's length, read the bare way: the baseline's one round trip.
  int stacking_length() {
    xcb_ewmh_get_windows_reply_t list;
    if (!xcb_ewmh_get_client_list_stacking_reply(
            &ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0), &list, nullptr))
      return -1;
    int n = int(list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
    return n;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ok_ = false;
  std::vector<xcb_window_t> windows_;
};

// CPU time a process has used (utime + stime, clock ticks); -1 when unreadable.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Waits until the process used no CPU for a whole window; true once it did.
bool quiet(pid_t pid) {
  if (pid <= 0) return true;
  auto start = Clock::now();
  long before = cpu_ticks(pid);
  while (Clock::now() - start < kQuietTimeout) {
    std::this_thread::sleep_for(kQuietWindow);
    long now = cpu_ticks(pid);
    if (now == before) return true;
    before = now;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t window_manager = argc > 1 ? pid_t(std::atoi(argv[1])) : 0;
  Desktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "watchdog_scan_bench: no X desktop with an EWMH window manager\n");
    return 1;
  }
  kw::linux_platform::X11WindowList list;
  kw::platform::Platform p;
  p.windows = &list;
  kw::platform::install(p);

  std::printf("watchdog_scan_bench: median of %d rounds, milliseconds\n", kRounds);
  std::printf("%8s %14s %14s %8s %16s %8s\n", "windows", "watchdog scan", "bare stacking",
              "ratio", "stacking + pids", "ratio");
  int rc = 0;
  for (int count : kWindowCounts) {
    desktop.grow_to(count);
    // Shown: listed by the window manager and mapped by it.
    auto start = Clock::now();
    auto scan = list.on_screen_windows({});
    while ((!scan || int(scan->size()) < count) && Clock::now() - start < kManageTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      scan = list.on_screen_windows({});
    }
    if (!scan || int(scan->size()) < count) {
      std::fprintf(stderr, "watchdog_scan_bench: the window manager showed %zu of %d windows\n",
                   scan ? scan->size() : 0, count);
      rc = 1;
      break;
    }
    if (!quiet(window_manager)) std::fprintf(stderr, "watchdog_scan_bench: the window manager stayed busy\n");
    std::vector<double> scans, bare, floor;
    for (int round = 0; round <= kRounds; ++round) {
      auto t = Clock::now();
      bool found = kw::scan_host_modal_prompt().has_value();
      double scan_ms = ms_since(t);
      t = Clock::now();
      int length = desktop.stacking_length();
      double bare_ms = ms_since(t);
      t = Clock::now();
      int pids = desktop.pids_read();
      double floor_ms = ms_since(t);
      if (found || length < count || pids < count) rc = 1;
      if (round == 0) continue;  // warms both paths
      scans.push_back(scan_ms);
      bare.push_back(bare_ms);
      floor.push_back(floor_ms);
    }
    double scan_ms = kw::bench::median(scans), bare_ms = kw::bench::median(bare);
    double floor_ms = kw::bench::median(floor);
    std::printf("%8d %14.3f %14.3f %7.1fx %16.3f %7.2fx\n", count, scan_ms, bare_ms,
                scan_ms / bare_ms, floor_ms, scan_ms / floor_ms);
    if (count == 500) std::printf("goal at 500 windows: well under 5 ms (%.2f of it)\n", scan_ms / 5.0);
  }
  kw::platform::install({});
  return rc;
}
