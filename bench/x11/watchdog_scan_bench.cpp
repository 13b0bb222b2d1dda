// One watchdog scan (the window list read from the X server, then the prompt
// rules) with 50 and with 500 windows on screen, next to a bare read of the window
// manager's stacking list (xcb_ewmh, one round trip) of the same display in the
// same run. The windows belong to this process; a scan reads /proc once per owner.
//
// Run on a desktop of its own: bench/x11/watchdog_scan.sh (starts Xvfb + openbox).
// Usage: watchdog_scan_bench   (DISPLAY names the desktop)
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr auto kSettle = std::chrono::seconds(3);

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
      xcb_map_window(c_, w);
      windows_.push_back(w);
    }
    xcb_flush(c_);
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

}  // namespace

int main() {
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
  std::printf("%8s %14s %14s %8s\n", "windows", "watchdog scan", "bare stacking", "ratio");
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
    // The window manager places new windows for a while after it shows them; its
    // requests would share the server with the scans.
    std::this_thread::sleep_for(kSettle);
    std::vector<double> scans, bare;
    for (int round = 0; round <= kRounds; ++round) {
      auto t = Clock::now();
      bool found = kw::scan_host_modal_prompt().has_value();
      double scan_ms = ms_since(t);
      t = Clock::now();
      int length = desktop.stacking_length();
      double bare_ms = ms_since(t);
      if (found || length < count) rc = 1;
      if (round == 0) continue;  // warms both paths
      scans.push_back(scan_ms);
      bare.push_back(bare_ms);
    }
    double scan_ms = kw::bench::median(scans), bare_ms = kw::bench::median(bare);
    std::printf("%8d %14.3f %14.3f %7.1fx\n", count, scan_ms, bare_ms, scan_ms / bare_ms);
    if (count == 500) std::printf("goal at 500 windows: well under 5 ms (%.2f of it)\n", scan_ms / 5.0);
  }
  kw::platform::install({});
  return rc;
}
