// The Alt key on the fixture's desktop: keys pressed through XTEST (xdotool), read
// back through XKB. The server's own modifier state confirms that a key is down
// before "not Alt" is believed.
#include "platform/linux/x11/x11_modifier_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "x11_testenv.h"

namespace kw::linux_platform {
namespace {

using platform::kModifierFlagAlternate;
using testenv::eventually;

class X11ModifierKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    display_ = testenv::x11_display(testenv::x11_dir());
    ASSERT_FALSE(display_.empty()) << "no desktop under " << testenv::x11_dir();
    setenv("DISPLAY", display_.c_str(), 1);  // the backend's default display
    ASSERT_EQ(testenv::server_modifiers(display_), 0) << "a modifier is still down";
  }

  // Holds keys down until it goes out of scope, so that a failed case leaves none held.
  struct Held {
    Held(std::string display, std::string keys)
        : display(std::move(display)), keys(std::move(keys)) {
      ok = testenv::xdotool(this->display, "keydown " + this->keys);
    }
    ~Held() { testenv::xdotool(display, "keyup " + keys); }
    std::string display, keys;
    bool ok;
  };

  bool server_says_held() { return testenv::server_modifiers(display_) > 0; }
  bool server_says_released() { return testenv::server_modifiers(display_) == 0; }

  std::string display_;
};

TEST_F(X11ModifierKeysTest, AltIsHeldOnlyWhileAnAltKeyIsDown) {
  struct Case {
    const char* keys;
    bool alt;
  };
  const Case cases[] = {
      {"alt", true},   {"Alt_R", true},  {"ctrl+alt", true},
      {"ctrl", false}, {"shift", false}, {"super", false},
  };
  X11ModifierKeys keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    {
      Held held(display_, c.keys);
      ASSERT_TRUE(held.ok);
      ASSERT_TRUE(eventually([&] { return server_says_held(); }));
      uint64_t expected = c.alt ? kModifierFlagAlternate : 0;
      EXPECT_TRUE(eventually([&] { return keys.current_flags() == expected; }));
      EXPECT_EQ(keys.current_flags(), expected);
    }
    ASSERT_TRUE(eventually([&] { return server_says_released(); }));
    EXPECT_EQ(keys.current_flags(), 0u);
  }
}

// Binds the modifier keys anew on the shared desktop and restores the old binding
// when it goes, whatever the test did in between.
class ModifierBinding {
 public:
  explicit ModifierBinding(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (!reply) return;
    per_modifier_ = reply->keycodes_per_modifier;
    auto* codes = xcb_get_modifier_mapping_keycodes(reply);
    original_.assign(codes, codes + 8 * per_modifier_);
    std::free(reply);
  }
  ~ModifierBinding() {
    if (!original_.empty()) set(original_);
    xcb_disconnect(c_);
  }
  // Lets two modifiers (0 Shift, 1 Lock, 2 Control, 3 Mod1 ... 7 Mod5) trade keys.
  bool swap(int a, int b) {
    if (original_.empty()) return false;
    auto codes = original_;
    std::swap_ranges(codes.begin() + a * per_modifier_, codes.begin() + (a + 1) * per_modifier_,
                     codes.begin() + b * per_modifier_);
    return set(codes);
  }

 private:
  bool set(const std::vector<xcb_keycode_t>& codes) {
    auto* reply = xcb_set_modifier_mapping_reply(
        c_, xcb_set_modifier_mapping(c_, uint8_t(per_modifier_), codes.data()), nullptr);
    bool ok = reply && reply->status == XCB_MAPPING_STATUS_SUCCESS;
    std::free(reply);
    return ok;
  }

  xcb_connection_t* c_;
  int per_modifier_ = 0;
  std::vector<xcb_keycode_t> original_;
};

// Alt is whichever modifier the Alt keys are bound to, followed when the binding
// changes while the connection is open.
TEST_F(X11ModifierKeysTest, FollowsAltToAnotherModifier) {
  X11ModifierKeys keys;
  EXPECT_EQ(keys.current_flags(), 0u);  // the binding as it was is read here
  ModifierBinding binding(display_);
  ASSERT_TRUE(binding.swap(3, 5));  // Mod1 and Mod3
  {
    Held held(display_, "alt");
    ASSERT_TRUE(held.ok);
    ASSERT_TRUE(eventually([&] { return testenv::server_modifiers(display_) == XCB_MOD_MASK_3; }));
    EXPECT_TRUE(eventually([&] { return keys.current_flags() == kModifierFlagAlternate; }));
  }
  EXPECT_TRUE(eventually([&] { return server_says_released(); }));
}

}  // namespace
}  // namespace kw::linux_platform
