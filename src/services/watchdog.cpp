#include "services/watchdog.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include "platform/platform.h"

namespace kw {

namespace {

constexpr int64_t kAnyLayer = std::numeric_limits<int64_t>::min();

struct PromptRule {
  std::string_view owner;
  int64_t min_layer;   // kAnyLayer: negative layers count too
  double min_height;   // beyond the common minimum
  std::string_view label;
};

constexpr std::string_view kPolkitLabel = "Admin Auth (polkit agent)";
constexpr std::string_view kKeyringLabel = "Keyring Unlock (gcr-prompter)";
constexpr std::string_view kPinentryLabel = "GnuPG Passphrase (pinentry)";
constexpr std::string_view kWalletLabel = "KDE Wallet Unlock (kwalletd5)";

// The first rows are the macOS prompts. The Linux rows are the programs whose only
// windows are prompts, by the executable names Debian 12's packages install
// (package in brackets); GNOME Shell draws its own polkit dialog and cannot be seen.
constexpr PromptRule kPromptRules[] = {
    {"SecurityAgent", kAnyLayer, 0, "Keychain / Admin Auth (SecurityAgent)"},
    {"CoreServicesUIAgent", 8, 0, "macOS Permission / Gatekeeper Prompt"},
    {"UserNotificationCenter", 8, 105, "macOS System Modal Alert"},
    {"polkit-gnome-authentication-agent-1", kAnyLayer, 0, kPolkitLabel},  // [policykit-1-gnome]
    {"polkit-kde-authentication-agent-1", kAnyLayer, 0, kPolkitLabel},    // [polkit-kde-agent-1]
    {"polkit-mate-authentication-agent-1", kAnyLayer, 0, kPolkitLabel},   // [mate-polkit]
    {"lxpolkit", kAnyLayer, 0, kPolkitLabel},                             // [lxpolkit]
    {"lxqt-policykit-agent", kAnyLayer, 0, kPolkitLabel},                 // [lxqt-policykit]
    {"gcr-prompter", kAnyLayer, 0, kKeyringLabel},                        // [gcr]
    {"pinentry-gnome3", kAnyLayer, 0, kPinentryLabel},                    // [pinentry-gnome3]
    {"pinentry-gtk-2", kAnyLayer, 0, kPinentryLabel},                     // [pinentry-gtk2]
    {"pinentry-qt", kAnyLayer, 0, kPinentryLabel},                        // [pinentry-qt]
    {"pinentry-fltk", kAnyLayer, 0, kPinentryLabel},                      // [pinentry-fltk]
    {"pinentry-x2go", kAnyLayer, 0, kPinentryLabel},                      // [pinentry-x2go]
    {"kwalletd5", kAnyLayer, 0, kWalletLabel},                            // [libkf5wallet-bin]
};

constexpr double kMinAlpha = 0.05;
constexpr double kMinWidth = 180;
constexpr double kMinHeight = 80;

}  // namespace

std::optional<std::string> scan_host_modal_prompt() {
  auto* windows = platform::current().windows;
  if (!windows) return std::nullopt;
  // Only windows of the table's owners are read in full.
  auto list = windows->on_screen_windows([](std::string_view owner) {
    return std::any_of(std::begin(kPromptRules), std::end(kPromptRules),
                       [&](const PromptRule& rule) { return rule.owner == owner; });
  });
  if (!list) return std::nullopt;
  for (const auto& w : *list) {
    if (!w.owner_name || w.owner_name->empty()) continue;
    if (!(w.alpha.value_or(0) > kMinAlpha)) continue;
    int64_t layer = w.layer.value_or(0);
    double width = w.width.value_or(0), height = w.height.value_or(0);
    if (width < kMinWidth || height < kMinHeight) continue;
    for (const auto& rule : kPromptRules) {
      if (*w.owner_name == rule.owner && layer >= rule.min_layer && height >= rule.min_height)
        return std::string(rule.label);
    }
  }
  return std::nullopt;
}

}  // namespace kw
