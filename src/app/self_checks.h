// The command-line self-checks: each runs once without any user interface, prints
// one result line and gives the process its exit status.
#pragma once

#include <string_view>

namespace kw {

enum class LaunchMode { Application, VDisplayDryRun, Watchdog, BridgeLoopback };

struct LaunchOption {
  std::string_view text;
  LaunchMode mode;
  std::string_view help;  // for --help
};

inline constexpr LaunchOption kLaunchOptions[] = {
    {"--test-vdisplay-dryrun", LaunchMode::VDisplayDryRun,
     "try every virtual display preset without showing one"},
    {"--test-watchdog", LaunchMode::Watchdog, "print the authentication prompt one scan finds"},
    {"--test-bridge-loopback", LaunchMode::BridgeLoopback,
     "run the bridge's four requests against a Host in this process"},
};

// The first argument after the program name that equals an option exactly picks
// its mode; other arguments are skipped.
LaunchMode scan_launch_options(int argc, const char* const* argv);

int run_vdisplay_dryrun();
int run_watchdog_check();
int run_bridge_loopback();

int run_self_check(LaunchMode mode);

}  // namespace kw
