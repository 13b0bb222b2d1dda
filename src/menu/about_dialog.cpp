#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "app/version.h"

namespace kw {

void KestrowinDelegate::showAboutDialog(MenuItem&) {
  auto& ui = *platform::current().ui;
  ui.activate_ignoring_other_apps();
  platform::Alert alert;
  alert.message = fill(Text::kAboutTitle, kAppVersion);
  alert.informative = std::string(text(Text::kAboutFeatures)) + "\n\n" +
                      std::string(text(Text::kAboutCompatible));
  alert.buttons = {"OK"};
  ui.run_alert(alert);
}

}  // namespace kw
