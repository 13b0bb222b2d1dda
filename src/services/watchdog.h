// Finds system prompts that a headless machine can get stuck behind, and owns the
// lock that guards the Host status values the bridge reports.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kw {

// Guards g_host_modal_owner, g_host_vdisplay_label and g_host_sleep_guard_active.
extern std::mutex g_watchdog_lock;
// The confirmed prompt label, NUL-terminated UTF-8; empty when none is reported.
extern char g_host_modal_owner[128];

// One scan of the on-screen windows; the label of the first stuck prompt, if any.
std::optional<std::string> scan_host_modal_prompt();

}  // namespace kw
