// The three Host status values the bridge reports to a Sender, under the one lock
// that guards them: the confirmed prompt label (written by the tick), the virtual
// display label and the sleep-guard flag. Writers run on the main thread; the
// bridge's handlers read a snapshot from their background threads.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"

namespace kw {

constexpr size_t kModalOwnerBytes = 128;     // NUL included: at most 127 bytes of text
constexpr size_t kVDisplayLabelBytes = 64;   // NUL included: at most 63 bytes of text
constexpr std::string_view kVDisplayLabelOff = "Off";

extern Mutex g_watchdog_lock;
extern char g_host_modal_owner[kModalOwnerBytes] KW_GUARDED_BY(g_watchdog_lock);
extern char g_host_vdisplay_label[kVDisplayLabelBytes] KW_GUARDED_BY(g_watchdog_lock);
extern bool g_host_sleep_guard_active KW_GUARDED_BY(g_watchdog_lock);

// Each copies its text cut to what the field holds, never inside a UTF-8 character.
// An empty label means no prompt is reported.
void publish_host_modal_owner(std::string_view label) KW_EXCLUDES(g_watchdog_lock);
void publish_host_vdisplay_label(std::string_view label) KW_EXCLUDES(g_watchdog_lock);
void publish_host_sleep_guard(bool active) KW_EXCLUDES(g_watchdog_lock);

struct HostStatusSnapshot {
  std::string modal_owner;  // empty: no prompt
  std::string vdisplay_label;
  bool sleep_guard_active;
};
// Called from the bridge's handler threads.
HostStatusSnapshot host_status_snapshot() KW_EXCLUDES(g_watchdog_lock);

// Back to the values at program start: no prompt, "Off", no guard.
void reset_host_status() KW_EXCLUDES(g_watchdog_lock);

}  // namespace kw
