#include "app/kestrowin_delegate.h"

namespace kw {

void KestrowinDelegate::setupWorkspaceNotifications() {
  platform::current().workspace->on_application_launched_or_terminated([this] { recheckState(); });
}

void KestrowinDelegate::recheckState() { evaluateState(); }

void KestrowinDelegate::applyRoleConfiguration() {
  // Whatever ran for the previous role ends first.
  stopSenderQueue();
  stopHostReceiver();
  if (role != kRoleSender) startHostReceiver();
  evaluateState();
}

}  // namespace kw
