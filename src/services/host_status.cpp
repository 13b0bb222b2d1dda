#include "services/host_status.h"

#include <algorithm>

namespace kw {

Mutex g_watchdog_lock;
char g_host_modal_owner[kModalOwnerBytes] = "";
char g_host_vdisplay_label[kVDisplayLabelBytes] = "Off";
bool g_host_sleep_guard_active = false;

namespace {

// Copies text into a NUL-terminated field, cut so that no UTF-8 character is split:
// a Sender shows the label, and half a character would make it invalid text.
template <size_t N>
void copy_label(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  if (n < text.size())
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;  // text[n] continues a character
  std::copy_n(text.data(), n, field);
  field[n] = '\0';
}

}  // namespace

void publish_host_modal_owner(std::string_view label) {
  MutexLock lock(g_watchdog_lock);
  copy_label(g_host_modal_owner, label);
}

void publish_host_vdisplay_label(std::string_view label) {
  MutexLock lock(g_watchdog_lock);
  copy_label(g_host_vdisplay_label, label);
}

void publish_host_sleep_guard(bool active) {
  MutexLock lock(g_watchdog_lock);
  g_host_sleep_guard_active = active;
}

HostStatusSnapshot host_status_snapshot() {
  MutexLock lock(g_watchdog_lock);
  return {g_host_modal_owner, g_host_vdisplay_label, g_host_sleep_guard_active};
}

void reset_host_status() {
  publish_host_modal_owner("");
  publish_host_vdisplay_label(kVDisplayLabelOff);
  publish_host_sleep_guard(false);
}

}  // namespace kw
