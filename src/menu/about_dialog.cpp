#include "app/kestrowin_delegate.h"
#include "app/version.h"

namespace kw {

void KestrowinDelegate::showAboutDialog(MenuItem&) {
  auto& ui = *platform::current().ui;
  ui.activate_ignoring_other_apps();
  platform::Alert alert;
  alert.message = "Kestrowin v" + std::string(kAppVersion) + " (Headless Mac Companion)";
  alert.informative =
      "48kHz Studio Voice Pass-Through, 1-Click Retina HiDPI Virtual Display, Cross-Mac "
      "Clipboard & Screenshot Bridge, Headless Sleep Guard, and Stuck Permission Prompt "
      "Watchdog.\n\n"
      "Compatible with Apple Screen Sharing, RustDesk, Jump Desktop, Screens 5, Parsec, "
      "RealVNC, AnyDesk & TeamViewer.";
  alert.buttons = {"OK"};
  ui.run_alert(alert);
}

}  // namespace kw
