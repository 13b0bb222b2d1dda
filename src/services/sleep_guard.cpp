// The Host's keep-awake assertion: held exactly while the role is Host and the
// setting allows it.
#include <string>

#include "app/kestrowin_delegate.h"
#include "services/host_status.h"

namespace kw {

namespace {
constexpr const char* kAssertionType = "PreventUserIdleSystemSleep";
constexpr const char* kAssertionName = "Kestrowin Host Keep-Awake (Prevent Headless Mac Sleep)";
}  // namespace

void KestrowinDelegate::syncHostSleepAssertion() {
  auto* power = platform::current().power;
  if (role == kRoleHost && preventHostSleep) {
    // A failed creation changes nothing; the next sync tries again.
    if (!hasSleepAssertion && power) {
      if (auto id = power->create_assertion(kAssertionType, kAssertionName)) {
        sleepAssertionID = *id;
        hasSleepAssertion = true;
      }
    }
  } else if (hasSleepAssertion) {
    if (power) power->release_assertion(sleepAssertionID);
    sleepAssertionID = 0;
    hasSleepAssertion = false;
  }
  publish_host_sleep_guard(hasSleepAssertion);
}

void KestrowinDelegate::togglePreventHostSleep(MenuItem&) {
  preventHostSleep = !preventHostSleep;
  preventHostSleepItem->set_checked(preventHostSleep);
  platform::current().settings->set_boolean(kSettingPreventHostSleep, preventHostSleep);
  syncHostSleepAssertion();
  evaluateState();
}

}  // namespace kw
