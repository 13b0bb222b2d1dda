#include "platform/linux/x11/x11_display_timings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kw::linux_platform {

namespace {

// The constants of CVT 1.1's reduced-blanking formula.
constexpr double kMinVBlankUs = 460.0;  // RB_MIN_V_BLANK
constexpr uint32_t kHBlank = 160;       // RB_H_BLANK
constexpr uint32_t kHSync = 32;         // RB_H_SYNC
constexpr uint32_t kVFrontPorch = 3;    // RB_V_FPORCH
constexpr uint32_t kMinVBackPorch = 6;  // MIN_V_BPORCH
constexpr double kClockStepMHz = 0.25;  // CLOCK_STEP

// V_SYNC_RND: the sync width names the aspect ratio.
uint32_t vsync_lines(uint32_t width, uint32_t height) {
  auto is = [&](uint32_t w, uint32_t h) { return height % h == 0 && height / h * w == width; };
  if (is(4, 3)) return 4;
  if (is(16, 9)) return 5;
  if (is(16, 10)) return 6;
  if (is(5, 4) || is(15, 9)) return 7;
  return 10;
}

}  // namespace

std::optional<DisplayTimings> cvt_reduced_blanking(uint32_t width, uint32_t height,
                                                   double refresh_hz) {
  if (width == 0 || height == 0 || !std::isfinite(refresh_hz) || refresh_hz <= 0)
    return std::nullopt;
  // H_PERIOD_EST: the line time left once the blanking's 460 us are taken.
  const double field_us = 1e6 / refresh_hz;
  if (field_us <= kMinVBlankUs) return std::nullopt;
  const double line_us = (field_us - kMinVBlankUs) / height;

  const uint32_t vsync = vsync_lines(width, height);
  const double vbi_estimate = std::floor(kMinVBlankUs / line_us) + 1;  // VBI_LINES
  const double vbi = std::max(vbi_estimate, double(kVFrontPorch + vsync + kMinVBackPorch));
  const double vtotal = height + vbi;
  const double htotal = double(width) + kHBlank;

  // The small allowance keeps a product that is a whole step from rounding down
  // a step through the floating-point error.
  const double clock_mhz =
      kClockStepMHz * std::floor(refresh_hz * vtotal * htotal / 1e6 / kClockStepMHz + 1e-9);
  const double clock_hz = clock_mhz * 1e6;

  constexpr double kMaxSize = std::numeric_limits<uint16_t>::max();
  if (htotal > kMaxSize || vtotal > kMaxSize || clock_hz <= 0 ||
      clock_hz > std::numeric_limits<uint32_t>::max())
    return std::nullopt;

  DisplayTimings t;
  t.pixel_clock_hz = uint32_t(clock_hz);
  t.width = uint16_t(width);
  t.hsync_start = uint16_t(width + kHBlank / 2 - kHSync);
  t.hsync_end = uint16_t(t.hsync_start + kHSync);
  t.htotal = uint16_t(htotal);
  t.height = uint16_t(height);
  t.vsync_start = uint16_t(height + kVFrontPorch);
  t.vsync_end = uint16_t(t.vsync_start + vsync);
  t.vtotal = uint16_t(vtotal);
  t.hsync_positive = true;
  t.vsync_positive = false;
  return t;
}

}  // namespace kw::linux_platform
