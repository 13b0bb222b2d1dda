// Remote-desktop viewers that run without saying which desktop file started them
// (from a terminal, a script, autostart, a browser hand-off): their executable's
// name stands for the desktop-file id their package installs. The core decides
// which identifiers are viewers; this only names the programs.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kw::linux_platform {

struct ViewerExecutable {
  std::string_view executable;  // basename of the /proc/PID/exe target
  std::string_view identifier;  // desktop-file id without ".desktop"
};

// The identifier is the desktop-file id the viewer's package installs (a vendor's
// reverse-DNS id kept exactly, case included); for a package that installs none,
// the executable's own name, as Debian's FreeRDP 3 packages name theirs. Names are
// the real binaries: the exe link resolves symlinks and alternatives, and a
// script's exe is its interpreter, so wrapper scripts are left out (the program
// they start is found by its own name).
//
// Left out on purpose: "vncviewer", the real binary of RealVNC Viewer 6/7, of
// upstream TigerVNC builds and of ssvnc (/usr/lib/ssvnc/vncviewer) alike, so its
// name cannot say which; and "TeamViewer_Desktop", the side that is watched, not
// the one that watches.
inline constexpr std::array kViewerExecutables = {
    // Debian 12 packages, read from the .deb (same in Debian 13).
    ViewerExecutable{"remmina", "org.remmina.Remmina"},              // remmina 1.4.29
    ViewerExecutable{"krdc", "org.kde.krdc"},                        // krdc 22.12.3
    ViewerExecutable{"gnome-connections", "org.gnome.Connections"},  // gnome-connections 43.0
    ViewerExecutable{"vinagre", "vinagre"},                          // vinagre 3.22.0
    ViewerExecutable{"xtigervncviewer", "xtigervncviewer"},          // tigervnc-viewer 1.12.0
    ViewerExecutable{"x2goclient", "x2goclient"},                    // x2goclient 4.1.2.2
    ViewerExecutable{"xfreerdp", "xfreerdp"},    // freerdp2-x11: no desktop file
    ViewerExecutable{"wlfreerdp", "wlfreerdp"},  // freerdp2-wayland: none
    // Debian 13 (freerdp3 3.15.0; the bookworm-backports build ships no desktop files).
    ViewerExecutable{"xfreerdp3", "xfreerdp3"},
    ViewerExecutable{"sdl-freerdp3", "sdl-freerdp3"},
    ViewerExecutable{"wlfreerdp3", "wlfreerdp3"},  // no desktop file
    // Vendors' own packaging (upstream sources, Flathub manifests, AUR and nixpkgs
    // recipes), not checked against the vendors' .deb files.
    ViewerExecutable{"sdl-freerdp", "com.freerdp.FreeRDP"},      // FreeRDP's Flatpak
    ViewerExecutable{"rvncconnect", "com.realvnc.rvncconnect"},  // RealVNC Connect 8
    ViewerExecutable{"rustdesk", "rustdesk"},
    ViewerExecutable{"anydesk", "anydesk"},
    ViewerExecutable{"TeamViewer", "com.teamviewer.TeamViewer"},  // started by script "teamviewer"
    ViewerExecutable{"parsecd", "parsecd"},
    ViewerExecutable{"nxplayer.bin", "NoMachine-base"},  // started by launcher "nxplayer"
};

// /proc/PID/comm holds at most this many bytes of the name.
inline constexpr size_t kCommBytes = 15;

constexpr const ViewerExecutable* viewer_for_executable(std::string_view executable) {
  for (const auto& viewer : kViewerExecutables)
    if (viewer.executable == executable) return &viewer;
  return nullptr;
}

// comm is the name cut to 15 bytes, so a name of 15 bytes or more matches by its
// first 15.
constexpr const ViewerExecutable* viewer_for_comm(std::string_view comm) {
  if (comm.size() > kCommBytes) return nullptr;
  for (const auto& viewer : kViewerExecutables)
    if (viewer.executable.substr(0, kCommBytes) == comm) return &viewer;
  return nullptr;
}

// A viewer that runs its own executable again as a helper without a window: the
// helper is no viewer, and it may outlive the viewer by seconds. The argument
// alone tells, without asking the window list (which Wayland does not give): the
// helper mode never opens a window, and the viewer is never run with it.
struct ViewerHelperMode {
  std::string_view executable;  // as in kViewerExecutables
  std::string_view argument;    // the command-line argument that selects the mode
};

inline constexpr std::array kViewerHelperModes = {
    // x2goclient 4.1.2.2 runs "x2goclient --unixhelper" from its start on, to end
    // the session's processes after it; it looks for the client every 2 s and has
    // been seen to outlive it by ~12 s.
    ViewerHelperMode{"x2goclient", "--unixhelper"},
};

// Whether a command line (/proc/PID/cmdline: arguments each ended by a NUL)
// runs the viewer executable in a helper mode. argv[0] is only the name.
constexpr bool runs_as_helper(const ViewerExecutable& viewer, std::string_view cmdline) {
  cmdline = cmdline.substr(std::min(cmdline.find('\0'), cmdline.size()));
  for (const auto& mode : kViewerHelperModes) {
    if (mode.executable != viewer.executable) continue;
    for (std::string_view rest = cmdline; !rest.empty();) {
      rest.remove_prefix(1);  // the NUL that ended the previous argument
      std::string_view argument = rest.substr(0, rest.find('\0'));
      if (argument == mode.argument) return true;
      rest.remove_prefix(argument.size());
    }
  }
  return false;
}

namespace detail {
// Every name is looked up by its first 15 bytes when only comm can be read, so
// two names that agree there would name whichever comes first.
constexpr bool names_are_distinct() {
  for (size_t i = 0; i < kViewerExecutables.size(); ++i) {
    const auto& a = kViewerExecutables[i];
    if (a.executable.empty() || a.identifier.empty()) return false;
    for (size_t j = i + 1; j < kViewerExecutables.size(); ++j) {
      const auto& b = kViewerExecutables[j];
      if (a.executable.substr(0, kCommBytes) == b.executable.substr(0, kCommBytes) &&
          a.identifier != b.identifier)
        return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::names_are_distinct(),
              "an empty entry, or two viewer executables that comm cannot tell apart");
// Compares names rather than a found pointer with null, which GCC's undefined-
// behaviour sanitizer does not take as a constant expression.
static_assert(std::ranges::all_of(kViewerHelperModes,
                                  [](const ViewerHelperMode& mode) {
                                    return !mode.argument.empty() &&
                                           std::ranges::any_of(
                                               kViewerExecutables, [&](const auto& viewer) {
                                                 return viewer.executable == mode.executable;
                                               });
                                  }),
              "a helper mode of no known viewer, or without its argument");

}  // namespace kw::linux_platform
