// A modal alert as a message box: message, informative text, buttons in the
// model's order with the first as default, and an optional one-line text field.
#pragma once

#include "platform/user_interface.h"

namespace kw::linux_platform {

platform::AlertResult run_alert_dialog(const platform::Alert& alert);

}  // namespace kw::linux_platform
