// The Host's keep-awake assertion: held exactly while the role is Host and the
// setting allows it.
#include <string>

#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "services/host_status.h"

namespace kw {

namespace {
constexpr const char* kAssertionType = "PreventUserIdleSystemSleep";
constexpr std::string_view kAssertionName = text(Text::kKeepAwakeReason);
}  // namespace

void KestrowinDelegate::syncHostSleepAssertion() {
  auto* power = platform::current().power;
  if (role == kRoleHost && preventHostSleep) {
    // A failed creation changes nothing; the next sync tries again.
    if (!hasSleepAssertion && power) {
      if (auto id = power->create_assertion(kAssertionType, std::string(kAssertionName))) {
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
