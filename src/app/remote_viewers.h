// The remote-desktop viewers whose running starts the Sender's automatic stream,
// by the identifier the platform gives a running application. Used as a set:
// membership only, compared exactly (case-sensitive).
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kw {

constexpr std::string_view kRemoteViewerBundleIDs[] = {
    // macOS bundle identifiers.
    "com.apple.ScreenSharing",
    "com.carriez.rustdesk",
    "com.p5sys.jump.mac.viewer",
    "com.edovia.screens.5",
    "com.edovia.screens4.mac",
    "tv.parsec.www",
    "com.realvnc.vncviewer",
    "com.philandro.anydesk",
    "com.teamviewer.TeamViewer",
    // Linux: the desktop-file ids the viewers' packages install (Debian's, the
    // vendors' and Flathub's), which are also the ids the platform gives a viewer
    // started without a desktop file.
    "org.remmina.Remmina",
    "org.remmina.Remmina-file",
    "remmina-gnome",
    "org.kde.krdc",
    "org.gnome.Connections",
    "vinagre",
    "vinagre-file",
    "xtigervncviewer",
    "org.tigervnc.vncviewer",
    "realvnc-vncviewer",
    "com.realvnc.rvncconnect",
    "xfreerdp",
    "wlfreerdp",
    "xfreerdp3",
    "xfreerdp3-file",
    "wlfreerdp3",
    "sdl-freerdp3",
    "sdl-freerdp3-file",
    "com.freerdp.FreeRDP",
    "rustdesk",
    "com.rustdesk.RustDesk",
    "anydesk",
    "com.anydesk.Anydesk",
    "parsecd",
    "com.parsecgaming.parsec",
    "NoMachine-base",
    "NoMachine-player-base",
    "x2goclient",
};

constexpr bool is_remote_viewer(std::string_view identifier) {
  return std::find(std::begin(kRemoteViewerBundleIDs), std::end(kRemoteViewerBundleIDs),
                   identifier) != std::end(kRemoteViewerBundleIDs);
}

}  // namespace kw
