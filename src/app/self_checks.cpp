/*
 * Maps a command-line option to a mode and the mode to one check, whose return value becomes the
 * exit status: 0 for success, 2 or 3 from the display check, 4 from the bridge check. The bridge
 * check runs the server on a thread of this process and talks to it over loopback TCP. Its
 * requests depend on their order, since the third must return the text the second stored.
 */
#include "app/self_checks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "bridge/client.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "services/virtual_display.h"
#include "services/watchdog.h"

namespace kw {

namespace {

constexpr std::string_view kLoopbackText = "Hello Headless Mac";
// Its length, 16, is repeated in the loopback check's test of png_bytes, so the two must change
// together.
constexpr std::array<uint8_t, 16> kLoopbackImage = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A,
                                                    0x1A, 0x0A, 0x01, 0x02, 0x03, 0x04,
                                                    0x05, 0x06, 0x07, 0x08};
constexpr useconds_t kServerStartDelayUs = 120'000;

}  // namespace

LaunchMode scan_launch_options(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    for (const auto& option : kLaunchOptions)
      if (argv[i] == option.text) return option.mode;
  return LaunchMode::Application;
}

int run_vdisplay_dryrun() {
  if (!virtual_display_classes_available()) {
    std::fputs("VDISPLAY_UNSUPPORTED\n", stderr);
    return 2;
  }
  // Entry 0 is left out: a table of six gives a count of 5, and the loop tries indexes 1 to 5.
  constexpr size_t kPresetCount = std::size(kVDisplayPresets) - 1;
  for (size_t idx = 1; idx <= kPresetCount; ++idx) {
    const auto& preset = kVDisplayPresets[idx];
    if (!kw_create_virtual_display(preset.width, preset.height, true, nullptr)) {
      std::fprintf(stderr, "VDISPLAY_PRESET_FAILED idx=%zu\n", idx);
      return 3;
    }
  }
  std::printf("VDISPLAY_DRYRUN_OK presets=%zu\n", kPresetCount);
  return 0;
}

// Returns 0 whether or not a prompt is found; the alert and owner fields tell the two apart.
int run_watchdog_check() {
  auto label = scan_host_modal_prompt();
  std::printf("WATCHDOG_SCAN_OK alert=%d owner=%s\n", label ? 1 : 0,
              label ? label->c_str() : "none");
  return 0;
}

int run_bridge_loopback() {
  std::signal(SIGPIPE, SIG_IGN);
  // Both flags are set before the thread exists, so the server cannot start with the old values.
  g_bridge_test_in_memory = true;
  g_bridge_running = true;
  static const uint16_t port = kBridgeLoopbackPort;
  std::thread server(host_bridge_tcp_thread, &port);
  usleep(kServerStartDelayUs);

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto text = std::span(reinterpret_cast<const uint8_t*>(kLoopbackText.data()),
                        kLoopbackText.size());
  uint8_t st[4] = {0, 0, 0, 0};
  auto ping = bridge_exchange_with_addr(loopback, port, kBridgeOpStatus, {}, &st[0]);
  auto set = bridge_exchange_with_addr(loopback, port, kBridgeOpSetClipboard, text, &st[1]);
  auto pulled = bridge_exchange_with_addr(loopback, port, kBridgeOpGetClipboard, {}, &st[2]);
  auto drop = bridge_exchange_with_addr(loopback, port, kBridgeOpDropImage, kLoopbackImage, &st[3]);

  // A std::thread destroyed while joinable ends the process, so the join precedes both returns
  // below. The byte count is read after it, when the server thread can no longer change it.
  g_bridge_running = false;
  server.join();

  std::string pulled_text = pulled ? std::string(pulled->begin(), pulled->end()) : "";
  uint64_t png_bytes = g_bridge_test_png_bytes;
  // A failed pull leaves pulled_text empty, which cannot equal kLoopbackText. A pass also proves
  // that ping holds a value, which the success line dereferences.
  bool pass = st[0] == kBridgeStatusOk && ping && !ping->empty() &&
              st[1] == kBridgeStatusOk && set &&
              st[2] == kBridgeStatusOk && pulled_text == kLoopbackText &&
              st[3] == kBridgeStatusOk && drop && !drop->empty() && png_bytes == 16;
  if (!pass) {
    std::fprintf(stderr, "BRIDGE_LOOPBACK_FAIL st=%u/%u/%u/%u\n", st[0], st[1], st[2], st[3]);
    return 4;
  }
  std::printf("BRIDGE_LOOPBACK_OK ping=%zu pulled=\"%s\" png_bytes=%llu\n", ping->size(),
              pulled_text.c_str(), static_cast<unsigned long long>(png_bytes));
  return 0;
}

int run_self_check(LaunchMode mode) {
  switch (mode) {
    case LaunchMode::VDisplayDryRun: return run_vdisplay_dryrun();
    case LaunchMode::Watchdog: return run_watchdog_check();
    case LaunchMode::BridgeLoopback: return run_bridge_loopback();
    case LaunchMode::Application: break;
  }
  return 0;
}

}  // namespace kw
