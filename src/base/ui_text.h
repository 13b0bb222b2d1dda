// The texts a user reads that name the platform, one table per platform: the same
// places and rules, worded for the system the program runs on. Every other text
// stays where it is used. A placeholder "%@" takes one value (fill()).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Each name's position is its row in both tables, counted from 0: kRoleHeader reads row 0 and
// kImageSent row 23. A new text therefore needs its name here and a row at the same place in each
// table. Rows swapped by mistake still compile and show the wrong words.
enum class Text : size_t {
  kRoleHeader,
  kSenderRole,
  kHostRole,
  kTargetMenu,
  kNoDestinationName,
  kSendClipboardText,
  kPullClipboard,
  kSendImage,
  kPushToTalk,
  kPreventSleep,
  kSearchingHosts,
  kOpenHostMode,
  kSearchingTooltip,
  kHostReadyTooltip,
  kHostReadyHeadline,
  kHostDisplayHeadline,
  kSelectHostFirst,
  kImageNotSent,
  // The port number is written into the row itself; no value is filled in.
  kBridgeUnreachable,
  kRemoteEmpty,
  kRemoteNotText,
  kPulled,
  kTextSent,
  // One of the two rows with a placeholder, kAboutTitle being the other. Read through text()
  // instead of fill(), it would show the "%@" itself.
  kImageSent,
  kConnectTitle,
  kConnectPrompt,
  kConnectPlaceholder,
  kVirtualDisplayMenu,
  kVirtualDisplayUnavailable,
  kPresetOff,
  kPreset1470,
  kPreset1728,
  kPreset1920,
  kPreset2560,
  // This row carries its version as fixed words, unlike kAboutTitle, so a change of kAppVersion
  // does not reach it.
  kIconTooltip,
  kAboutTitle,
  kAboutFeatures,
  kAboutCompatible,
  kKeepAwakeReason,
  kVirtualDisplayName,
  kFallbackComputerName,
  // Not a text but the number of them, 41, which sizes the tables. It has to stay last, and
  // passing it to text() would read past the end of the array.
  kCount,
};

using TextTable = std::array<std::string_view, size_t(Text::kCount)>;

// macOS: the product's original wording.
inline constexpr TextTable kMacTexts = {
    "This Mac's Role",
    "Sender (Laptop Mic + Clipboard -> Remote Mac)",
    "Host Receiver (Headless Mac mini)",
    "Target Remote Mac",
    "Remote Mac",
    "Send Clipboard Text to Remote Mac",
    "Pull Remote Mac Clipboard",
    "Send Latest Screenshot / Image to Remote Mac",
    "Push-to-Talk (Hold Option Key)",
    "Prevent Headless Mac Sleep (Keep SSH / Tailscale Awake)",
    "Searching Wi-Fi for Kestrowin Hosts...",
    "Open Kestrowin in Host Mode on your remote Mac",
    "Kestrowin - Searching for Host Mac",
    "Kestrowin - Host Companion Ready on Bonjour Wi-Fi",
    "Host Companion: Ready on Bonjour (Audio + Clipboard)",
    "Host Companion: 48kHz + Retina Display Active",
    "Select a Remote Mac first",
    "Could not send image to Remote Mac",
    "Could not reach Remote Mac bridge (port 18996)",
    "Remote Mac clipboard is empty",
    "Remote Mac clipboard holds no valid text",
    "Pulled Remote Mac clipboard",
    "Copied text sent to Remote Mac clipboard",
    "Sent %@ to Remote Mac clipboard + Drops",
    "Connect to Remote Mac by IP or Hostname",
    "Enter your headless Mac mini's local IP address, .local Bonjour hostname, or Tailscale IP:",
    "e.g. Mac-mini.local or 100.x.y.z",
    "Headless Retina Virtual Display (No Dummy Plug)",
    "Requires macOS 12+ CoreGraphics Virtual Display",
    "Off (Use Physical Monitor)",
    "1470 x 956 Retina HiDPI (MacBook Air 16:10)",
    "1728 x 1117 Retina HiDPI (MacBook Pro 16:10)",
    "1920 x 1080 Retina HiDPI (1080p Crisp)",
    "2560 x 1440 Retina HiDPI (QHD Crisp)",
    "Kestrowin v2.0 - Headless Mac Companion",
    "Kestrowin v%@ (Headless Mac Companion)",
    "48kHz Studio Voice Pass-Through, 1-Click Retina HiDPI Virtual Display, Cross-Mac Clipboard "
    "& Screenshot Bridge, Headless Sleep Guard, and Stuck Permission Prompt Watchdog.",
    "Compatible with Apple Screen Sharing, RustDesk, Jump Desktop, Screens 5, Parsec, RealVNC, "
    "AnyDesk & TeamViewer.",
    "Kestrowin Host Keep-Awake (Prevent Headless Mac Sleep)",
    "Kestrowin Retina Display",
    "Mac mini",
};

// Linux: the same texts for a Linux desktop (its key is Alt, its viewers are
// Remmina and friends, its DNS-SD daemon is Avahi).
inline constexpr TextTable kLinuxTexts = {
    "This Computer's Role",
    "Sender (Laptop Mic + Clipboard -> Remote Host)",
    "Host Receiver (Headless Computer)",
    "Target Remote Host",
    "Remote Host",
    "Send Clipboard Text to Remote Host",
    "Pull Remote Host Clipboard",
    "Send Latest Screenshot / Image to Remote Host",
    "Push-to-Talk (Hold Alt Key)",
    "Prevent Headless Host Sleep (Keep SSH / Tailscale Awake)",
    "Searching the Network for Kestrowin Hosts...",
    "Open Kestrowin in Host Mode on your remote computer",
    "Kestrowin - Searching for Host",
    "Kestrowin - Host Companion Ready on the Local Network",
    "Host Companion: Ready on the Local Network (Audio + Clipboard)",
    "Host Companion: 48kHz + HiDPI Display Active",
    "Select a Remote Host first",
    "Could not send image to Remote Host",
    "Could not reach Remote Host bridge (port 18996)",
    "Remote Host clipboard is empty",
    "Remote Host clipboard holds no valid text",
    "Pulled Remote Host clipboard",
    "Copied text sent to Remote Host clipboard",
    "Sent %@ to Remote Host clipboard + Drops",
    "Connect to Remote Host by IP or Hostname",
    "Enter your headless computer's local IP address, .local hostname, or Tailscale IP:",
    "e.g. studio-host.local or 100.x.y.z",
    "Headless HiDPI Virtual Display (No Dummy Plug)",
    "Requires Xorg with Display Modes (e.g. the Dummy Driver)",
    "Off (Use Physical Monitor)",
    "1470 x 956 HiDPI (MacBook Air 16:10)",
    "1728 x 1117 HiDPI (MacBook Pro 16:10)",
    "1920 x 1080 HiDPI (1080p Crisp)",
    "2560 x 1440 HiDPI (QHD Crisp)",
    "Kestrowin v2.0 - Headless Computer Companion",
    "Kestrowin v%@ (Headless Computer Companion)",
    "48kHz Studio Voice Pass-Through, 1-Click HiDPI Virtual Display, Cross-Computer Clipboard & "
    "Screenshot Bridge, Headless Sleep Guard, and Stuck Permission Prompt Watchdog.",
    "Compatible with Remmina, KRDC, GNOME Connections, Vinagre, TigerVNC, FreeRDP, X2Go, "
    "RustDesk, Parsec, RealVNC, AnyDesk, NoMachine & TeamViewer.",
    "Kestrowin Host Keep-Awake (Prevent Headless Host Sleep)",
    "Kestrowin HiDPI Display",
    "Kestrowin Host",
};

// Every text given, none left empty by a missing row.
constexpr bool complete(const TextTable& table) {
  // An array given too few rows fills its tail with empty views, so an empty entry is the sign of
  // a missing row.
  for (std::string_view t : table)
    if (t.empty()) return false;
  return true;
}
// Both tables are checked on every platform, so a Linux build also catches a row missing from the
// macOS table. With 40 rows the last entry is empty and the build stops here; a 42nd row already
// fails as one initializer too many. A lost comma is caught as well, because two neighbouring
// literals join into one row and leave the last entry empty.
static_assert(complete(kMacTexts) && complete(kLinuxTexts));

#if defined(__APPLE__)
// A reference, so text() and fill() need no platform test of their own.
inline constexpr const TextTable& kTexts = kMacTexts;
#else
inline constexpr const TextTable& kTexts = kLinuxTexts;
#endif

// The view points into a string literal and stays valid for the whole run, so callers may keep it
// without copying.
constexpr std::string_view text(Text id) { return kTexts[size_t(id)]; }

// The text with its "%@" replaced by `value`.
inline std::string fill(Text id, std::string_view value) {
  const std::string_view t = text(id);
  // Only the first placeholder is looked for. A "%@" inside value is left as it is, since the
  // result is not searched again.
  const size_t at = t.find("%@");
  // A row without a placeholder comes back unchanged and value is dropped.
  if (at == std::string_view::npos) return std::string(t);
  std::string out;
  // The two bytes of "%@" go and those of value come, so this is the exact final length.
  out.reserve(t.size() - 2 + value.size());
  // For kAboutTitle and "2.0.0" the placeholder is at 11: "Kestrowin v" is followed by the value
  // and then by the text from position 13 on.
  out.append(t.substr(0, at)).append(value).append(t.substr(at + 2));
  return out;
}

}  // namespace kw
