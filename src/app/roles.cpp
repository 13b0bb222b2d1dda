#include "app/kestrowin_delegate.h"
#include "app/remote_viewers.h"
#include "services/host_status.h"

namespace kw {

namespace {

using D = KestrowinDelegate;

// Shown only in the Sender role, in the order they are set.
constexpr MenuItemRef D::*kSenderItems[] = {
    &D::targetHostsMenuRoot, &D::inputMicMenuRoot,   &D::micGainMenuRoot,
    &D::triggerAutoItem,     &D::triggerAlwaysItem,  &D::triggerPTTItem,
    &D::muteItem,            &D::pushClipboardItem,  &D::pullClipboardItem,
    &D::pushScreenshotItem,  &D::autoSyncClipboardItem,
};

// Shown only in the Host role, in the order they are set.
constexpr MenuItemRef D::*kHostItems[] = {
    &D::vdisplayMenuRoot,    &D::autoSwitchHostInputItem, &D::preventHostSleepItem,
    &D::openDropsFolderItem, &D::installDriverItem,
};

}  // namespace

void KestrowinDelegate::switchToSenderRole(MenuItem&) {
  role = kRoleSender;
  platform::current().settings->set_integer(kSettingRole, role);
  applyRoleConfiguration();
}

void KestrowinDelegate::switchToHostRole(MenuItem&) {
  role = kRoleHost;
  platform::current().settings->set_integer(kSettingRole, role);
  applyRoleConfiguration();
}

void KestrowinDelegate::setupWorkspaceNotifications() {
  platform::current().workspace->on_application_launched_or_terminated([this] { recheckState(); });
}

void KestrowinDelegate::recheckState() { evaluateState(); }

bool KestrowinDelegate::isRemoteViewerOpen() {
  for (const auto& application : platform::current().workspace->running_applications()) {
    if (application.terminated || !application.bundle_identifier) continue;
    if (is_remote_viewer(*application.bundle_identifier)) return true;
  }
  return false;
}

void KestrowinDelegate::applyRoleConfiguration() {
  auto& p = platform::current();
  // Whatever ran for the previous role ends first.
  stopSenderQueue();
  stopHostReceiver();

  senderRoleItem->set_checked(role == kRoleSender);
  hostRoleItem->set_checked(role == kRoleHost);
  for (auto item : kSenderItems) (this->*item)->set_hidden(role != kRoleSender);
  meterItem->set_hidden(false);
  for (auto item : kHostItems) (this->*item)->set_hidden(role == kRoleSender);

  if (role != kRoleSender) {
    remoteModalOwner.reset();  // the Host's own watchdog sets it again
    watchdogAlertItem->set_hidden(true);
  } else {
    activeVirtualDisplay.reset();
    vdisplayPreset = 0;
    publish_host_vdisplay_label(kVDisplayLabelOff);
    rebuildVirtualDisplaySubmenu();
  }
  syncHostSleepAssertion();

  if (role != kRoleSender) {
    startHostReceiver();
  } else {
    rebuildInputMicsSubmenu();
    rebuildMicGainSubmenu();
    startBonjourBrowse();
    if (p.mic_permission->status() == platform::MicAuthorization::NotDetermined) {
      // The answer may come on any thread; it only asks the main thread to look again.
      p.mic_permission->request([this, dispatch = p.dispatch](bool) {
        dispatch->async_main([this] { evaluateState(); });
      });
    }
  }
  evaluateState();
}

}  // namespace kw
