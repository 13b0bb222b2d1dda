#pragma once
// The application's id on a freedesktop desktop: the desktop entry's name without
// ".desktop", the prefix of its themed icons, and what the window manager and the
// notification server are told the program is. packaging/ installs under it.
namespace kw::linux_platform {

inline constexpr const char* kDesktopAppId = "com.quorvane.kestrowin";

}  // namespace kw::linux_platform
