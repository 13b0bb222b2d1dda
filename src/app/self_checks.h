// The command-line self-checks: each runs once without any user interface, prints
// one result line and gives the process its exit status.
#pragma once

namespace kw {

enum class LaunchMode { Application, VDisplayDryRun, Watchdog, BridgeLoopback };

// The first argument after the program name that equals an option exactly picks
// its mode; other arguments are skipped.
LaunchMode scan_launch_options(int argc, const char* const* argv);

int run_vdisplay_dryrun();
int run_watchdog_check();
int run_bridge_loopback();

int run_self_check(LaunchMode mode);

}  // namespace kw
