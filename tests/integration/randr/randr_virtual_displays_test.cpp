// Virtual displays through RandR on real X servers: the Xorg dummy driver, which
// takes the presets' modes, and a plain 1280x800 Xvfb, which cannot. Every test
// on a server leaves it exactly as it found it (compared in TearDown); a probe
// leaves even RandR's timestamps alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "eventually.h"
#include "platform/linux/x11/x11_display_timings.h"
#include "platform/linux/x11/x11_virtual_displays.h"
#include "platform/platform.h"
#include "private_x_server.h"
#include "randr_testenv.h"
#include "services/virtual_display.h"

namespace kw {

// Exercises X11VirtualDisplays and the timing formula behind it, first as plain arithmetic and
// then against an Xorg dummy, an Xvfb and a private server that is stopped and restarted. The
// usual path is displays_on, create, apply_settings, a snapshot while the display is shown, and
// reset, whose effect a second snapshot checks. The order matters: create only holds the output,
// apply_settings changes the server, and releasing the display puts the server back. The fixtures
// keep the snapshot taken before the test, and new modes are recognised by comparing with it.
void PrintTo(const VDisplayPreset& preset, std::ostream* out) {
  *out << preset.width << "x" << preset.height;
}

namespace linux_platform {
namespace {

using namespace std::chrono_literals;
using platform::VirtualDisplayDescriptor;
using platform::VirtualDisplayMode;
using platform::VirtualDisplaySettings;
using testenv::RandrLayout;
using testenv::RandrMode;
using testenv::RandrSnapshot;

// The size a server must be able to reach before classes_available() says yes. Xvfb's maximum of
// 1280x800 is below it, so the answer there is no although smaller modes could be made.
constexpr auto kRequired = kVDisplayLargestHiDpiSize;
// Xft.dpi stands between other lines on purpose: the comparisons then show that the one line is
// changed in place and its neighbours keep their text and order.
constexpr const char* kResources =
    "*customization:\t-color\nXft.antialias:\t1\nXft.dpi:\t96\nXft.hinting:\t1\n";
// kResources with nothing but the Xft.dpi value changed, from 96 to 192. Keep the two texts in
// step, since the tests compare them byte for byte.
constexpr const char* kHiDpiResources =
    "*customization:\t-color\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n";

// The table's entries of width 0 have no size to show and are left out; a mode made from one would
// be refused by cvt_reduced_blanking.
std::vector<VDisplayPreset> presets() {
  std::vector<VDisplayPreset> list;
  for (const auto& preset : kVDisplayPresets)
    if (preset.width != 0) list.push_back(preset);
  return list;
}

// As the core describes its display.
VirtualDisplayDescriptor descriptor_for(uint32_t width, uint32_t height) {
  // The arguments are points and the descriptor carries pixels, so 2560x1440 here asks for a
  // display of 5120x2880. Tests that probe size limits must count with that doubling.
  return {
      "Kestrowin HiDPI Display", 2 * width, 2 * height, 344.0, 215.0, 0x5156, 0x4B57, 0x20260200};
}

// As the core applies it: the HiDPI pixels first, then the points.
VirtualDisplaySettings settings_for(uint32_t width, uint32_t height, bool hidpi = true) {
  // The first mode is the one that gets shown, so swapping the two would put the points on the
  // CRTC. The hidpi flag leaves the list as it is: with false the screen still has the doubled
  // pixels, only at 96 dpi instead of 192.
  return {hidpi, {{2 * width, 2 * height, 60.0}, {width, height, 60.0}}};
}

// Sets the required size to the largest preset's, so each caller asks the same question of its
// server; a test that wants another limit constructs X11VirtualDisplays itself.
std::unique_ptr<X11VirtualDisplays> displays_on(const std::string& display) {
  return std::make_unique<X11VirtualDisplays>(kRequired.width, kRequired.height, display);
}

// An inch is 25.4 mm: 3840 pixels at 192 dpi give 508 mm, and 2940 at 96 dpi give 777.875, rounded
// to 778. The tests compare exactly, so this rounding to the nearest must agree with the code
// under test.
uint32_t mm_at(uint32_t pixels, double dpi) { return uint32_t(std::lround(pixels * 25.4 / dpi)); }

// A mode of that size on the output that was not on the server before.
const RandrMode* new_mode_on(const RandrLayout& layout, const RandrLayout& before, uint32_t output,
                             uint32_t width, uint32_t height) {
  // The size alone does not identify a mode, because the server may already list one of that size.
  // The id decides: a mode counts as new only when the earlier layout does not know it. Null means
  // no such output or no such mode.
  const auto* o = layout.output(output);
  if (!o) return nullptr;
  for (uint32_t id : o->modes) {
    const RandrMode* mode = layout.mode(id);
    if (mode && mode->width == width && mode->height == height && !before.mode(id)) return mode;
  }
  return nullptr;
}

// A mode the output does not list gives the list's size, so "less than the size" serves as a test
// for presence. The output itself must exist, as the pointer is used unchecked.
size_t position_on(const RandrLayout& layout, uint32_t output, uint32_t mode) {
  const auto& modes = layout.output(output)->modes;
  return size_t(std::find(modes.begin(), modes.end(), mode) - modes.begin());
}

// ---------------------------------------------------------------------------
// The timings, against what `cvt -r W H 60` (xcvt 0.1.2) prints. Where they
// differ, the clock: cvt divides the total width by the estimated line time
// (H_PERIOD_EST), the formula multiplies refresh x total lines x total pixels, as
// the published 4K figure (533.25 MHz) does.

struct TimingCase {
  // Positions count from the start of the line or frame, not from each other. For 1920x1080, 48
  // pixels of front porch give 1968, 32 of sync 2000, and 160 of blanking in all a total of 2080.
  uint32_t width, height;
  uint32_t clock_khz;
  uint16_t hsync_start, hsync_end, htotal, vsync_start, vsync_end, vtotal;
};

// The clock is refresh x total pixels x total lines, rounded down to a step of 0.25 MHz. For
// 1920x1080 that is 60 x 2080 x 1111 = 138652800 Hz, which becomes 138500 kHz.
TEST(RandrTimings, MatchTheCvtReducedBlankingFormula) {
  const TimingCase cases[] = {
      {1024, 768, 56000, 1072, 1104, 1184, 771, 775, 790},       // 4:3, sync 4
      {1920, 1080, 138500, 1968, 2000, 2080, 1083, 1088, 1111},  // 16:9, sync 5
      {2560, 1440, 241500, 2608, 2640, 2720, 1443, 1448, 1481},  // 16:9
      {5120, 2880, 938250, 5168, 5200, 5280, 2883, 2888, 2962},  // the largest preset
      {1280, 800, 71000, 1328, 1360, 1440, 803, 809, 823},       // 16:10, sync 6
      {1440, 900, 88750, 1488, 1520, 1600, 903, 909, 926},       // 16:10
      {1680, 1050, 119000, 1728, 1760, 1840, 1053, 1059, 1080},  // 16:10
      {3840, 2160, 533250, 3888, 3920, 4000, 2163, 2168, 2222},  // 16:9; cvt: 533.00
      // Other aspects: sync 10.
      {1728, 1117, 130000, 1776, 1808, 1888, 1120, 1130, 1149},
      {3456, 2234, 498500, 3504, 3536, 3616, 2237, 2247, 2298},  // cvt: 498.25
      // A width that is not a multiple of 8 stays exact (cvt makes 1472 and 2944
      // of them): the same blanking pixels and lines, the clock of that total.
      {1470, 956, 96000, 1518, 1550, 1630, 959, 969, 984},
      {2940, 1912, 365750, 2988, 3020, 3100, 1915, 1925, 1967},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto t = cvt_reduced_blanking(c.width, c.height, 60.0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->pixel_clock_hz, c.clock_khz * 1000);
    EXPECT_EQ(t->width, c.width);
    EXPECT_EQ(t->hsync_start, c.hsync_start);
    EXPECT_EQ(t->hsync_end, c.hsync_end);
    EXPECT_EQ(t->htotal, c.htotal);
    EXPECT_EQ(t->height, c.height);
    EXPECT_EQ(t->vsync_start, c.vsync_start);
    EXPECT_EQ(t->vsync_end, c.vsync_end);
    EXPECT_EQ(t->vtotal, c.vtotal);
    // Reduced blanking is marked by its polarities, positive horizontal and negative vertical
    // sync.
    EXPECT_TRUE(t->hsync_positive);
    EXPECT_FALSE(t->vsync_positive);
    // Rounding the clock down pulls the real refresh a little below 60. In this table 1024x768
    // shows it well: 56000000 / (1184 x 790) is about 59.87 Hz.
    EXPECT_NEAR(t->refresh_hz(), 60.0, 0.25);
  }
}

TEST(RandrTimings, EveryPresetModeHasTimingsNearItsRefresh) {
  for (const auto& preset : presets())
    for (uint32_t scale : {2u, 1u}) {
      // Scale 2 is the mode shown at HiDPI and scale 1 the points, the two modes settings_for
      // lists for each preset.
      auto t = cvt_reduced_blanking(scale * preset.width, scale * preset.height, 60.0);
      ASSERT_TRUE(t.has_value()) << text(preset.label);
      EXPECT_EQ(t->width, scale * preset.width);
      EXPECT_EQ(t->height, scale * preset.height);
      EXPECT_NEAR(t->refresh_hz(), 60.0, 0.25) << text(preset.label);
    }
  // A second refresh rate shows that 60 Hz is not built into the formula; the blanking lines and
  // the clock both depend on it.
  auto t = cvt_reduced_blanking(1920, 1080, 30.0);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->refresh_hz(), 30.0, 0.25);
}

TEST(RandrTimings, NoTimingsForWhatMakesNoMode) {
  // NaN needs its own case, because it compares false with everything and so passes a plain
  // "refresh <= 0" check. At 2200 Hz a whole frame lasts about 454.5 us, less than the blanking
  // alone. 65500 pixels and 160 of blanking make 65660, more than 65535.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t width, height;
    double refresh;
  } cases[] = {
      {0, 1080, 60},      {1920, 0, 60},     {1920, 1080, 0},    {1920, 1080, -60},
      {1920, 1080, nan},  {1920, 1080, inf}, {1920, 1080, 2200},  // no time left for 460 us
      {65500, 1080, 60},                                          // total width past 16 bits
      {20000, 20000, 60},                                         // clock past 32 bits of Hz
  };
  for (const auto& c : cases)
    EXPECT_FALSE(cvt_reduced_blanking(c.width, c.height, c.refresh).has_value())
        << c.width << "x" << c.height << "@" << c.refresh;
}

// ---------------------------------------------------------------------------
// The Xorg dummy: available, and each preset shown and put back.

class RandrDummy : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = testenv::display_of(testenv::dummy_dir());
    ASSERT_FALSE(display_.empty()) << "no dummy Xorg runs under " << testenv::dummy_dir();
    // Set before the snapshot is taken, so that before_ holds these resources and TearDown expects
    // them back.
    ASSERT_TRUE(testenv::set_resource_manager(display_, kResources));
    auto snapshot = testenv::randr_snapshot(display_);
    ASSERT_TRUE(snapshot.has_value());
    before_ = *snapshot;
    // The output is looked up by name because its id is the server's to assign; the tests use the
    // id from here on.
    const auto* dummy0 = before_.layout.output_named("DUMMY0");
    ASSERT_NE(dummy0, nullptr) << before_;
    output_ = dummy0->id;
  }
  // Runs after the test body's locals are gone, so a display still held at the end of a test has
  // been released by now. Only the layout is compared: showing a display and putting it back moves
  // RandR's timestamps even when the result is identical.
  void TearDown() override {
    auto after = testenv::randr_snapshot(display_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->layout, before_.layout) << "the test left the server changed";
  }

  std::string display_;
  // The state the server must return to, and the list of modes that new_mode_on treats as old.
  RandrSnapshot before_;
  uint32_t output_ = 0;
};

TEST_F(RandrDummy, AvailableWithEveryPresetModeAndProbingChangesNothing) {
  auto displays = displays_on(display_);
  EXPECT_TRUE(displays->classes_available());
  for (const auto& preset : presets()) {
    EXPECT_TRUE(displays->can_make_mode({2 * preset.width, 2 * preset.height, 60.0}))
        << text(preset.label);
    EXPECT_TRUE(displays->can_make_mode({preset.width, preset.height, 60.0})) << text(preset.label);
  }
  // Made and released without settings: held only.
  auto display = displays->create(descriptor_for(2560, 1440));
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(display->display_id(), output_);
  display.reset();

  // The whole snapshot is compared here, not just the layout. A probe that made a mode and deleted
  // it again would leave the same layout and be caught by the timestamps alone.
  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, before_) << "probing changed RandR (timestamps included)";
}

TEST_F(RandrDummy, ModesPastTheMaximumSizeOrWithoutARefreshCannotBeMade) {
  auto displays = displays_on(display_);
  const auto& l = before_.layout;
  // The maximum is inclusive: a mode exactly as wide as the screen may become is accepted, and one
  // pixel more is refused.
  EXPECT_TRUE(displays->can_make_mode({l.max_width, 1080, 60.0}));
  EXPECT_FALSE(displays->can_make_mode({l.max_width + 1u, 1080, 60.0}));
  EXPECT_FALSE(displays->can_make_mode({1920, l.max_height + 1u, 60.0}));
  EXPECT_FALSE(displays->can_make_mode({1920, 1080, 0.0}));
  EXPECT_FALSE(displays->can_make_mode({1920, 1080, -60.0}));
  EXPECT_FALSE(displays->can_make_mode({0, 1080, 60.0}));
  // A core that needed more than the screen's maximum would find none.
  X11VirtualDisplays too_large(l.max_width + 1u, kRequired.height, display_);
  EXPECT_FALSE(too_large.classes_available());
  // The sizes are doubled by descriptor_for: 1920x1080 asks for 3840x2160, which fits, while the
  // maximum width asks for twice the maximum and gets no display.
  EXPECT_NE(displays->create(descriptor_for(1920, 1080)), nullptr);
  EXPECT_EQ(displays->create(descriptor_for(l.max_width, 1080)), nullptr);

  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, before_);
}

// Each preset runs as a test of its own with its own SetUp and TearDown, so a preset that fails
// does not hide the results of the others.
class RandrDummyPreset : public RandrDummy, public ::testing::WithParamInterface<VDisplayPreset> {};

TEST_P(RandrDummyPreset, ShowsBothModesAtHiDpiAndPutsEverythingBack) {
  const uint32_t w = GetParam().width;
  const uint32_t h = GetParam().height;
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(w, h));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(w, h)));

  auto during = testenv::randr_snapshot(display_);
  ASSERT_TRUE(during.has_value());
  const RandrLayout& l = during->layout;
  // Both modes must have been made for this display. The lookup skips modes the output had before,
  // even those of the same size.
  const RandrMode* pixels = new_mode_on(l, before_.layout, output_, 2 * w, 2 * h);
  const RandrMode* points = new_mode_on(l, before_.layout, output_, w, h);
  ASSERT_NE(pixels, nullptr) << l;
  ASSERT_NE(points, nullptr) << l;
  EXPECT_NEAR(pixels->refresh_hz(), 60.0, 0.5);
  EXPECT_NEAR(points->refresh_hz(), 60.0, 0.5);
  // The output's list keeps the order of the settings, HiDPI pixels ahead of the points.
  EXPECT_LT(position_on(l, output_, pixels->id), position_on(l, output_, points->id));
  // Every mode the output had, it still has.
  for (uint32_t id : before_.layout.output(output_)->modes)
    EXPECT_LT(position_on(l, output_, id), l.output(output_)->modes.size());

  // The output's CRTC shows the HiDPI pixels; the screen is that size, its
  // millimetres at 192 dpi.
  const auto* crtc = l.crtc(l.output(output_)->crtc);
  // The output must be driven by a CRTC at this point; the checks after this one read through the
  // pointer.
  ASSERT_NE(crtc, nullptr) << l;
  EXPECT_EQ(crtc->mode, pixels->id);
  EXPECT_EQ(crtc->width, 2 * w);
  EXPECT_EQ(crtc->height, 2 * h);
  EXPECT_EQ(crtc->x, 0);
  EXPECT_EQ(crtc->y, 0);
  // The CRTC drives this output and no other, so nothing else mirrors the virtual display.
  EXPECT_EQ(crtc->outputs, std::vector<uint32_t>{output_});
  EXPECT_EQ(l.width, 2 * w);
  EXPECT_EQ(l.height, 2 * h);
  EXPECT_EQ(l.mm_width, mm_at(2 * w, 192));
  EXPECT_EQ(l.mm_height, mm_at(2 * h, 192));
  EXPECT_TRUE(l.resources_present);
  EXPECT_EQ(l.resources, kHiDpiResources);

  // The release does the undoing, so the next snapshot has to come after it.
  display.reset();
  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->layout, before_.layout);
}

INSTANTIATE_TEST_SUITE_P(Presets, RandrDummyPreset, ::testing::ValuesIn(presets()),
                         [](const auto& info) {
                           // The size is the test's name, as in 2560x1440. GoogleTest requires
                           // unique names within a suite, so two presets of one size would need
                           // something more to tell them apart.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// Goes through the core's own entry point instead of calling the class directly, so that the path
// from a preset's points to the shown pixels is covered as a whole.
TEST_F(RandrDummy, TheCoreBuildsEveryPresetOnTheDummy) {
  auto displays = displays_on(display_);
  platform::Platform p;
  p.virtual_displays = displays.get();
  platform::install(p);
  for (const auto& preset : presets()) {
    SCOPED_TRACE(std::string(text(preset.label)));
    // Starts at a value other than 0, so that the check below proves the dry run wrote the id and
    // did not merely leave it alone.
    uint32_t id = 1;
    auto dry = kw_create_virtual_display(preset.width, preset.height, true, &id);
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->display, nullptr);
    EXPECT_EQ(id, 0u);

    // With the dry-run flag off the display is really shown, and the returned object owns it:
    // dropping the build further down takes the display away before the next preset starts.
    auto build = kw_create_virtual_display(preset.width, preset.height, false, &id);
    ASSERT_TRUE(build.has_value());
    ASSERT_NE(build->display, nullptr);
    EXPECT_EQ(id, output_);
    auto during = testenv::randr_snapshot(display_);
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->layout.width, 2 * preset.width);
    EXPECT_EQ(during->layout.height, 2 * preset.height);
    build.reset();
    auto after = testenv::randr_snapshot(display_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->layout, before_.layout);
  }
  // The platform was given a raw pointer to displays, so it is taken out while that object still
  // exists.
  platform::install({});
}

TEST_F(RandrDummy, AnAbsentResourceManagerIsCreatedAndDeletedAgain) {
  // With no value the property is removed altogether, which is a different state from an empty
  // text and has to come back as such.
  ASSERT_TRUE(testenv::set_resource_manager(display_, std::nullopt));
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(1728, 1117));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(1728, 1117)));
  auto during = testenv::randr_snapshot(display_);
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->layout.resources_present);
  EXPECT_EQ(during->layout.resources, "Xft.dpi:\t192\n");
  display.reset();
  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->layout.resources_present);
  // The release has rightly left the property absent, but TearDown compares with a snapshot that
  // has kResources, so the test undoes its own change.
  ASSERT_TRUE(testenv::set_resource_manager(display_, kResources));
}

TEST_F(RandrDummy, ResourcesWithoutXftDpiGetTheLineAddedAndLoseItAgain) {
  // Without a final newline the added line must bring one in front of it, or it would run into
  // "-color". That newline has to go again with the line, which the comparison after the release
  // checks.
  const std::string without = "Xcursor.size:\t24\n*customization:\t-color";  // no final newline
  ASSERT_TRUE(testenv::set_resource_manager(display_, without));
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(1920, 1080));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(1920, 1080)));
  EXPECT_EQ(testenv::randr_snapshot(display_)->layout.resources, without + "\nXft.dpi:\t192\n");
  display.reset();
  EXPECT_EQ(testenv::randr_snapshot(display_)->layout.resources, without);
  ASSERT_TRUE(testenv::set_resource_manager(display_, kResources));
}

// The doubled mode is shown all the same, 2940 pixels wide, and at 96 dpi that makes 778 mm. The
// display is still held when the body ends, so its release is checked by TearDown.
TEST_F(RandrDummy, WithoutHiDpiTheResourcesStayAndTheScreenIs96Dpi) {
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(1470, 956));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(1470, 956, false)));
  auto during = testenv::randr_snapshot(display_);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->layout.width, 2940);
  EXPECT_EQ(during->layout.mm_width, mm_at(2940, 96));
  EXPECT_EQ(during->layout.resources, kResources);
}

// The release must edit the current text and not write back a saved copy: a copy would turn
// Xft.antialias from 0 to 1 again and lose the other client's change.
TEST_F(RandrDummy, ALineChangedMeanwhileStaysWhileXftDpiGoesBack) {
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(1920, 1080));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(1920, 1080)));
  // Another client (xrdb -merge) changes a line while the display is shown.
  ASSERT_TRUE(testenv::set_resource_manager(
      display_, "*customization:\t-color\nXft.antialias:\t0\nXft.dpi:\t192\nXft.hinting:\t1\n"));
  display.reset();
  EXPECT_EQ(testenv::randr_snapshot(display_)->layout.resources,
            "*customization:\t-color\nXft.antialias:\t0\nXft.dpi:\t96\nXft.hinting:\t1\n");
  ASSERT_TRUE(testenv::set_resource_manager(display_, kResources));
}

// The second call must first undo the first one: the 5120x2880 mode is gone and only the new pair
// remains. TearDown then checks that the release returns to the state before the first call, with
// Xft.dpi at 96, and not to the one between the calls.
TEST_F(RandrDummy, SettingsAppliedAgainStartFromTheFirstState) {
  auto displays = displays_on(display_);
  auto display = displays->create(descriptor_for(2560, 1440));
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(display->apply_settings(settings_for(2560, 1440)));
  ASSERT_TRUE(display->apply_settings(settings_for(1470, 956)));
  auto during = testenv::randr_snapshot(display_);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->layout.width, 2940);
  EXPECT_EQ(during->layout.height, 1912);
  EXPECT_EQ(new_mode_on(during->layout, before_.layout, output_, 5120, 2880), nullptr);
  EXPECT_EQ(during->layout.resources, kHiDpiResources);
}

TEST_F(RandrDummy, AScreenTheDriverRefusesFailsAndUndoesEveryStep) {
  // Within RandR's maximum (32767) but past the dummy's video memory: the screen
  // size is refused after the modes were made and added.
  auto displays = displays_on(display_);
  // can_make_mode says yes since the size is within RandR's maximum and has timings; it does not
  // foresee the driver's refusal. So apply_settings has to cope with a failure halfway, for a
  // display that create had handed out.
  ASSERT_TRUE(displays->can_make_mode({8000, 6000, 60.0}));
  auto display = displays->create(descriptor_for(4000, 3000));
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(display->apply_settings(settings_for(4000, 3000)));
  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  // By the time the screen size is refused the modes exist and belong to the output, so equality
  // here means that they were removed again.
  EXPECT_EQ(after->layout, before_.layout);
  EXPECT_FALSE(display->apply_settings({true, {}}));  // no mode: nothing to show
}

TEST_F(RandrDummy, DryRunSelfCheckBuildsAllFourAndChangesNothing) {
  auto result = testenv::run_kestrowin("--test-vdisplay-dryrun", display_);
  EXPECT_EQ(result.status, 0);
  // The count is part of the expected text; adding or removing a preset means changing it here.
  EXPECT_EQ(result.out, "VDISPLAY_DRYRUN_OK presets=4\n");
  EXPECT_EQ(result.err, "");
  auto after = testenv::randr_snapshot(display_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, before_) << "the dry run changed RandR (timestamps included)";
}

// ---------------------------------------------------------------------------
// Plain Xvfb: its one output takes modes only up to its fixed 1280x800 screen.

class RandrXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = testenv::display_of(testenv::xvfb_dir());
    ASSERT_FALSE(display_.empty()) << "no Xvfb runs under " << testenv::xvfb_dir();
    auto snapshot = testenv::randr_snapshot(display_);
    ASSERT_TRUE(snapshot.has_value());
    before_ = *snapshot;
    // The tests on this server rest on this maximum, so a server started with another size fails
    // here and not with a puzzling result later.
    ASSERT_EQ(before_.layout.max_width, 1280) << before_;
    ASSERT_EQ(before_.layout.max_height, 800) << before_;
  }
  // Stricter than the dummy's TearDown: no test here gets a display, so even the timestamps must
  // stand still.
  void TearDown() override {
    auto after = testenv::randr_snapshot(display_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, before_) << "RandR changed on Xvfb (timestamps included)";
  }

  std::string display_;
  RandrSnapshot before_;
};

TEST_F(RandrXvfb, UnavailableAndNothingIsMade) {
  auto displays = displays_on(display_);
  EXPECT_FALSE(displays->classes_available());
  for (const auto& preset : presets()) {
    EXPECT_FALSE(displays->can_make_mode({2 * preset.width, 2 * preset.height, 60.0}));
    EXPECT_EQ(displays->create(descriptor_for(preset.width, preset.height)), nullptr);
  }
  // What fits its screen could be made: the presets' size is what is missing.
  EXPECT_TRUE(displays->can_make_mode({1280, 800, 60.0}));
}

TEST_F(RandrXvfb, DryRunSelfCheckReportsUnsupported) {
  auto result = testenv::run_kestrowin("--test-vdisplay-dryrun", display_);
  // Unsupported is status 2 with its line on stderr and an empty stdout, where success on the
  // dummy is status 0 with its line on stdout.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "VDISPLAY_UNSUPPORTED\n");
}

// ---------------------------------------------------------------------------
// No server, and a server that goes away and comes back.

TEST(RandrNoServer, NoDisplayIsUnavailable) {
  // This holds for the whole test process from here on. The fixtures and the lifecycle test pass
  // their display by name and do not depend on the variable.
  unsetenv("DISPLAY");  // a Wayland-only session
  X11VirtualDisplays displays(kRequired.width, kRequired.height);
  EXPECT_FALSE(displays.classes_available());
  EXPECT_FALSE(displays.can_make_mode({1920, 1080, 60.0}));
  EXPECT_EQ(displays.create(descriptor_for(1920, 1080)), nullptr);

  auto result = testenv::run_kestrowin("--test-vdisplay-dryrun", "");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "VDISPLAY_UNSUPPORTED\n");
}

TEST(RandrLifecycle, AServerThatGoesTakesTheDisplayAlongAndOneThatComesBackIsFound) {
  // A private server, because this test stops and restarts it, which would pull the shared one
  // away from the other tests.
  test::PrivateXServer server(KW_XORG_DUMMY_SCRIPT, KW_RANDR_PRIVATE_DIR, "dummy");
  ASSERT_TRUE(server.start_on_a_high_display());
  const std::string display = testenv::display_of(server.dir());
  ASSERT_FALSE(display.empty());
  auto initial = testenv::randr_snapshot(display);
  ASSERT_TRUE(initial.has_value());

  // "unix:N" rather than ":N": without a server, xcb would also try TCP.
  X11VirtualDisplays displays(kRequired.width, kRequired.height, "unix" + display);
  ASSERT_TRUE(displays.classes_available());
  auto shown = displays.create(descriptor_for(1920, 1080));
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(shown->apply_settings(settings_for(1920, 1080)));

  // Gone: the release has nothing to put back and returns at once.
  server.stop();
  // The bound catches a release that waits for replies from a server that is no longer there.
  auto before_release = std::chrono::steady_clock::now();
  shown.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before_release, 500ms);
  EXPECT_FALSE(displays.classes_available());
  EXPECT_EQ(displays.create(descriptor_for(1920, 1080)), nullptr);

  // Back on the same display: found again after the retry interval. A display
  // made on the first server is not applied to the second.
  ASSERT_TRUE(server.start("--display " + display));
  // Polls because the new server is looked for only after an interval; the 5 s leave room for
  // that.
  EXPECT_TRUE(test::eventually([&] { return displays.classes_available(); }, 5s));
  auto fresh = displays.create(descriptor_for(1920, 1080));
  ASSERT_NE(fresh, nullptr);
  // The display in fresh now belongs to a server that has been replaced, though one answers under
  // the same name.
  ASSERT_TRUE(server.start("--display " + display));  // restarted again
  auto restarted = testenv::randr_snapshot(display);
  ASSERT_TRUE(restarted.has_value());
  // Waits until the new server has been found, so that the refusal below is about the display's
  // origin and not about a missing connection.
  ASSERT_TRUE(test::eventually([&] { return displays.classes_available(); }, 5s));
  EXPECT_FALSE(fresh->apply_settings(settings_for(1920, 1080)));
  fresh.reset();
  auto after = testenv::randr_snapshot(display);
  ASSERT_TRUE(after.has_value());
  // The baseline is the snapshot taken after the restart: neither the refused settings nor the
  // release may touch a server the display was not made on.
  EXPECT_EQ(after->layout, restarted->layout);

  // And a display made on the server that runs now works as before.
  auto again = displays.create(descriptor_for(1920, 1080));
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->apply_settings(settings_for(1920, 1080)));
  again.reset();
  after = testenv::randr_snapshot(display);
  ASSERT_TRUE(after.has_value());
  // Compared with the very first server: a restarted dummy begins with the same layout, so any
  // difference would come from the display shown in between.
  EXPECT_EQ(after->layout, initial->layout);
}

}  // namespace
}  // namespace linux_platform
}  // namespace kw
