/*
 * Checks how scan_host_modal_prompt turns the host's window list into a prompt label, or into
 * nullopt when no window counts as a prompt. The scanner takes no arguments: the fixture's scan()
 * puts a list into the simulated machine and then calls it, so the list must be in place first.
 * One test varies a single window around the owner, alpha, layer and size limits; the other covers
 * the order of several windows and a list that is absent.
 */
#include <gtest/gtest.h>

#include "services/watchdog.h"
#include "sim_fixture.h"

namespace kw {
namespace {

using platform::WindowInfo;

// Alpha is optional because a window may report none, which the scanner must tell apart from an
// opaque one.
WindowInfo window(const char* owner, std::optional<double> alpha, int64_t layer, double width,
                  double height) {
  WindowInfo w;
  w.owner_name = owner;
  w.alpha = alpha;
  w.layer = layer;
  w.width = width;
  w.height = height;
  return w;
}

class WatchdogTest : public test::SimTest {
 protected:
  // Replaces the whole list on each call, so no window from an earlier case can affect the next.
  std::optional<std::string> scan(std::vector<WindowInfo> windows) {
    machine->windows.windows = std::move(windows);
    return scan_host_modal_prompt();
  }
};

TEST_F(WatchdogTest, PromptTable) {
  const std::string keychain = "Keychain / Admin Auth (SecurityAgent)";
  const std::string permission = "macOS Permission / Gatekeeper Prompt";
  const std::string alert = "macOS System Modal Alert";
  struct Case {
    const char* name;
    WindowInfo window;
    std::optional<std::string> label;
  };
  // Rows come in pairs on either side of a limit. For SecurityAgent, 180 by 80 is accepted but 179
  // or 79 is not, and alpha must exceed 0.05, so 0.05 itself fails and 0.051 passes. Its layer may
  // even be -20, whereas CoreServicesUIAgent needs 8 or more. Owner names are case-sensitive, and
  // "polkit-gnome-au", the 15 characters that Linux keeps in comm, is too short to match.
  const std::vector<Case> cases = {
      {"agent at the minimum size", window("SecurityAgent", 1.0, 0, 180.0, 80.0), keychain},
      {"agent below the normal layer", window("SecurityAgent", 1.0, -20, 400.0, 300.0), keychain},
      {"179 wide", window("SecurityAgent", 1.0, 0, 179.0, 80.0), std::nullopt},
      {"79 high", window("SecurityAgent", 1.0, 0, 180.0, 79.0), std::nullopt},
      {"alpha exactly 0.05", window("SecurityAgent", 0.05, 0, 400.0, 300.0), std::nullopt},
      {"alpha just above", window("SecurityAgent", 0.051, 0, 400.0, 300.0), keychain},
      {"missing alpha", window("SecurityAgent", std::nullopt, 0, 400.0, 300.0), std::nullopt},
      {"permission at layer 7", window("CoreServicesUIAgent", 1.0, 7, 400.0, 300.0), std::nullopt},
      {"permission at layer 8", window("CoreServicesUIAgent", 1.0, 8, 400.0, 300.0), permission},
      {"alert 104 high", window("UserNotificationCenter", 1.0, 8, 400.0, 104.0), std::nullopt},
      {"alert 105 high", window("UserNotificationCenter", 1.0, 8, 400.0, 105.0), alert},
      {"other owner", window("Finder", 1.0, 1000, 4000.0, 3000.0), std::nullopt},
      {"owner differs in case", window("securityagent", 1.0, 0, 400.0, 300.0), std::nullopt},
      {"polkit agent, normal layer", window("polkit-gnome-authentication-agent-1", 1.0, 0, 400.0,
                                            200.0), "Admin Auth (polkit agent)"},
      {"KDE polkit agent", window("polkit-kde-authentication-agent-1", 1.0, 8, 400.0, 200.0),
       "Admin Auth (polkit agent)"},
      {"polkit agent cut as comm cuts it", window("polkit-gnome-au", 1.0, 8, 400.0, 200.0),
       std::nullopt},
      {"keyring prompt", window("gcr-prompter", 1.0, 8, 400.0, 200.0),
       "Keyring Unlock (gcr-prompter)"},
      {"pinentry", window("pinentry-gtk-2", 1.0, 8, 400.0, 200.0), "GnuPG Passphrase (pinentry)"},
      {"wallet", window("kwalletd5", 1.0, 8, 400.0, 200.0), "KDE Wallet Unlock (kwalletd5)"},
      {"tiny polkit window", window("lxpolkit", 1.0, 8, 179.0, 200.0), std::nullopt},
      {"invisible pinentry", window("pinentry-qt", 0.0, 8, 400.0, 200.0), std::nullopt},
  };
  // Each window is scanned alone, so a label can come only from its own row.
  for (const auto& c : cases) EXPECT_EQ(scan({c.window}), c.label) << c.name;
}

// List order stands for front to back: Finder is skipped, then CoreServicesUIAgent wins although
// SecurityAgent behind it would match too.
TEST_F(WatchdogTest, FrontMostMatchDecidesAndNoListIsNoPrompt) {
  EXPECT_EQ(scan({window("Finder", 1.0, 0, 400.0, 300.0),
                  window("CoreServicesUIAgent", 1.0, 8, 400.0, 300.0),
                  window("SecurityAgent", 1.0, 0, 400.0, 300.0)}),
            "macOS Permission / Gatekeeper Prompt");
  // Assigned directly because scan() takes a vector and can pass an empty list but not an absent
  // one.
  machine->windows.windows = std::nullopt;
  EXPECT_EQ(scan_host_modal_prompt(), std::nullopt);
}

}  // namespace
}  // namespace kw
