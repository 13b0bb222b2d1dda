// No display, a window manager that dies, a server that goes away and comes back:
// each on a desktop of the test's own, never the fixture's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "platform/linux/x11/x11_connection.h"
#include "platform/linux/x11/x11_modifier_keys.h"
#include "platform/linux/x11/x11_window_list.h"
#include "private_x_server.h"
#include "x11_testenv.h"

namespace kw::linux_platform {
namespace {

using platform::kModifierFlagAlternate;
using testenv::eventually;
using namespace std::chrono_literals;

TEST(X11Lifecycle, NoDisplayGivesNoListAndNoKey) {
  unsetenv("DISPLAY");  // a Wayland-only session
  EXPECT_FALSE(x11_display_opens());
  X11WindowList list;
  X11ModifierKeys keys;
  EXPECT_EQ(list.on_screen_windows({}), std::nullopt);
  EXPECT_EQ(keys.current_flags(), 0u);
}

bool alt_reads_held(X11ModifierKeys& keys, const std::string& display) {
  bool down = testenv::xdotool(display, "keydown alt");
  bool seen = down && eventually([&] { return keys.current_flags() == kModifierFlagAlternate; });
  testenv::xdotool(display, "keyup alt");
  return seen && eventually([&] { return keys.current_flags() == 0; });
}

TEST(X11Lifecycle, OutlivesTheDesktopAndFindsItAgain) {
  test::PrivateXServer desktop(KW_X11_SCRIPT, KW_X11_PRIVATE_DIR, "desktop");
  ASSERT_TRUE(desktop.start_on_a_high_display());
  const std::string display = testenv::x11_display(desktop.dir());
  ASSERT_FALSE(display.empty());
  // "unix:N" rather than ":N": without a server, xcb would also try TCP on localhost.
  X11WindowList list("unix" + display);
  X11ModifierKeys keys("unix" + display);
  ASSERT_TRUE(list.on_screen_windows({}).has_value());
  ASSERT_TRUE(alt_reads_held(keys, display));

  // The root window still carries the dead manager's list: no list.
  int openbox = testenv::x11_pid(desktop.dir(), "openbox");
  ASSERT_GT(openbox, 0);
  ASSERT_EQ(kill(openbox, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !list.on_screen_windows({}).has_value(); }));

  // The server goes: every call answers at once (no crash, no SIGPIPE, no hang),
  // through at least one reconnect attempt.
  desktop.stop();
  auto until = std::chrono::steady_clock::now() + X11Connection::kRetryInterval + 500ms;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(list.on_screen_windows({}), std::nullopt);
    EXPECT_EQ(keys.current_flags(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    ++calls;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(calls, 5);

  // A new server on the same display: found again, set up anew (atoms, XKB).
  ASSERT_TRUE(desktop.start("--display " + display));
  EXPECT_TRUE(eventually([&] { return list.on_screen_windows({}).has_value(); }, 5s));
  EXPECT_TRUE(alt_reads_held(keys, display));
}

}  // namespace
}  // namespace kw::linux_platform
