// "Launch Kestrowin at Login": the login file's presence is the setting.
#include "app/kestrowin_delegate.h"

namespace kw {

std::string KestrowinDelegate::launchAgentPath() {
  return platform::current().login_item->path();
}

bool KestrowinDelegate::isLaunchAgentInstalled() {
  return platform::current().login_item->exists();
}

// The check mark says what the file does at the next login: a write or removal
// that failed leaves it as the file is.
void KestrowinDelegate::toggleLaunchAtLogin(MenuItem&) {
  auto& p = platform::current();
  if (isLaunchAgentInstalled()) {
    launchAtLoginItem->set_checked(!p.login_item->remove());
  } else {
    launchAtLoginItem->set_checked(p.login_item->write(p.workspace->executable_path()));
  }
}

}  // namespace kw
