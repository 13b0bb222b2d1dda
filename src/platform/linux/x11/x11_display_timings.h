// Video timings for a mode that RandR is asked to create: VESA CVT with reduced
// blanking (CVT 1.1, "CVT-RB"), the timings `cvt -r` prints and flat panels and
// virtual outputs take. Computed here from the published formula:
//
//   horizontal: active + 160 blanking pixels (48 front porch, 32 sync)
//   vertical:   the blanking is the smallest whole number of lines that lasts
//               460 us, at least 3 front porch + sync + 6 back porch lines; the
//               sync is 4..7 lines by aspect ratio (4:3, 16:9, 16:10, 5:4 or 15:9),
//               10 for any other
//   clock:      refresh x total lines x total pixels, rounded down to 0.25 MHz
//   polarity:   +hsync -vsync
//
// One deviation: the width is kept exact. CVT first rounds the active width to a
// multiple of 8 pixels (a character cell of CRT-era hardware; `cvt -r 1470 956`
// prints a 1472x956 mode), but the mode must be the preset's size; the
// horizontal blanking does not depend on the width, so the rest of the formula
// is unchanged (1470x956: 1518/1550/1630 instead of 1472's 1520/1552/1632, the
// same lines, 96.00 instead of 96.25 MHz).
#pragma once

#include <cstdint>
#include <optional>

namespace kw::linux_platform {

struct DisplayTimings {
  uint32_t pixel_clock_hz = 0;
  uint16_t width = 0, hsync_start = 0, hsync_end = 0, htotal = 0;
  uint16_t height = 0, vsync_start = 0, vsync_end = 0, vtotal = 0;
  bool hsync_positive = true;
  bool vsync_positive = false;

  // The refresh the timings really give (the clock's rounding lowers it a little).
  double refresh_hz() const { return double(pixel_clock_hz) / (double(htotal) * vtotal); }
};

// CVT reduced-blanking timings for width x height at refresh_hz; none when the
// request makes no mode (a zero size, a refresh that is not positive or too high
// for 460 us of blanking) or a field does not fit RandR's mode record (16-bit
// sizes, 32-bit clock in Hz).
std::optional<DisplayTimings> cvt_reduced_blanking(uint32_t width, uint32_t height,
                                                   double refresh_hz);

}  // namespace kw::linux_platform
