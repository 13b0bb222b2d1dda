/*
 * Checks how the command line picks a launch mode, and what the self-checks print and return. The
 * option tests pass argument lists straight to the scan. The self-check tests set up the simulated
 * machine's displays and windows, capture stdout or stderr around one run, and compare the exact
 * text and the exit code, so a change of wording or code fails here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/self_checks.h"
#include "platform/sim/sim_machine.h"
#include "sim_fixture.h"

namespace kw {
namespace {

struct OptionCase {
  // Holds the arguments after the program name, which the test puts in front.
  std::vector<const char*> args;
  LaunchMode mode;
};

TEST(LaunchOptions, FirstExactWholeArgumentWins) {
  const OptionCase cases[] = {
      {{}, LaunchMode::Application},
      {{"--test-watchdog"}, LaunchMode::Watchdog},
      {{"--test-vdisplay-dryrun"}, LaunchMode::VDisplayDryRun},
      {{"--test-bridge-loopback"}, LaunchMode::BridgeLoopback},
      {{"--foo", "--test-watchdog"}, LaunchMode::Watchdog},
      {{"--test-watchdog", "--test-bridge-loopback"}, LaunchMode::Watchdog},
      {{"--test-bridge-loopback", "--test-watchdog"}, LaunchMode::BridgeLoopback},
      {{"--test-watchdog=1"}, LaunchMode::Application},
      {{"--TEST-WATCHDOG"}, LaunchMode::Application},
      {{"test-watchdog", "-test-watchdog"}, LaunchMode::Application},
  };
  for (const auto& c : cases) {
    // The vector has no null pointer at its end, unlike the argv of main, so the count passed
    // along is the scan's only bound.
    std::vector<const char*> argv = {"kestrowin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string name = c.args.empty() ? "(none)" : "";
    for (const char* arg : c.args) name += std::string(arg) + " ";
    EXPECT_EQ(scan_launch_options(int(argv.size()), argv.data()), c.mode) << name;
  }
}

TEST(LaunchOptions, ProgramNameIsNeverAnOption) {
  // An option's exact text stands in the program name's place. Scanning from index 0 would return
  // Watchdog here.
  const char* argv[] = {"--test-watchdog"};
  EXPECT_EQ(scan_launch_options(1, argv), LaunchMode::Application);
}

class SelfCheckTest : public test::SimTest {};

TEST_F(SelfCheckTest, DryRunBuildsAllFourPresets) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_vdisplay_dryrun(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VDISPLAY_DRYRUN_OK presets=4\n");
  EXPECT_EQ(machine->virtual_displays.live, 0);  // a dry run creates no display
}

TEST_F(SelfCheckTest, DryRunStopsAtTheFirstFailingPreset) {
  // Both presets would fail, yet the expected output has a single line, for index 2. That shows
  // the run ends at the first failure and does not go on to collect the rest.
  machine->virtual_displays.failing_widths = {1728, 1920};  // presets 2 and 3
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_vdisplay_dryrun(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDISPLAY_PRESET_FAILED idx=2\n");
}

TEST_F(SelfCheckTest, DryRunWithoutDisplayClassesTriesNothing) {
  machine->virtual_displays.available = false;
  // A failing width is set as well. If a preset were tried at all, the output would name it, so
  // the result 2 with this one line shows that availability is checked first.
  machine->virtual_displays.failing_widths = {1470};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_vdisplay_dryrun(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VDISPLAY_UNSUPPORTED\n");
}

TEST_F(SelfCheckTest, WatchdogReportsThePromptOrNone) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_watchdog_check(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WATCHDOG_SCAN_OK alert=0 owner=none\n");

  machine->windows.windows = std::vector<platform::WindowInfo>{
      {"SecurityAgent", 1.0, 0, 400.0, 200.0}};
  testing::internal::CaptureStdout();
  // Finding a prompt is a result and not an error: the exit code stays 0, and only the alert and
  // owner fields differ from the run above.
  EXPECT_EQ(run_watchdog_check(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WATCHDOG_SCAN_OK alert=1 owner=Keychain / Admin Auth (SecurityAgent)\n");
}

}  // namespace
}  // namespace kw
