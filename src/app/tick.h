// What the once-a-second tick shares with the state evaluation, and its rules that
// are worth naming: the level meter and the length limit of the automatic push.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Alt (Option) was held at the last tick that sampled it; main thread only.
extern bool g_ptt_held;

constexpr std::string_view kSenderMeterPrefix = "48kHz Mic Input: [";
constexpr std::string_view kHostMeterPrefix = "Incoming 48kHz Audio: [";
constexpr float kMeterGain = 6.0f;  // a peak of 1/6 fills the bar
constexpr size_t kMeterSteps = 10;
// The automatic push sends clipboard text of 1 to this many UTF-16 code units.
constexpr size_t kAutoPushMaxUnits = 0x3FFFF;
// A prompt is reported from this many consecutive scans that saw it on.
constexpr int64_t kPromptConfirmHits = 2;

// prefix, then "|" for each tenth of `level` (0..1, rounded half away from zero)
// and "." for the rest, then "]".
std::string meter_text(std::string_view prefix, float level);

// The number of UTF-16 code units of UTF-8 text (characters beyond U+FFFF take two).
size_t utf16_length(std::string_view utf8);

}  // namespace kw
