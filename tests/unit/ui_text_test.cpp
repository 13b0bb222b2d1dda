// The Linux wording: what a Linux user reads names no other platform's machine,
// key, service or display technology, in the text table and in the menus, tooltip
// and headlines the program builds from it in either role.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "base/ui_text.h"
#include "delegate_fixture.h"

namespace kw {
namespace {

// Matching is by exact case and substring, so "macOS" is also found inside a longer word, while
// "option key" in lower case would pass.
constexpr std::array<std::string_view, 8> kForeignWords = {
    "Remote Mac", "Mac mini", "Headless Mac", "This Mac", "macOS", "Option Key", "Bonjour",
    "Retina"};

// Returns the first listed word that occurs in the text, or an empty string if none does.
// Returning the word rather than a bool lets a failed EXPECT_EQ show which one was found.
std::string foreign_word_in(std::string_view text) {
  for (std::string_view word : kForeignWords)
    if (text.find(word) != std::string_view::npos) return std::string(word);
  return {};
}

TEST(LinuxWording, NoTextOfTheTableNamesAnotherPlatform) {
  for (std::string_view t : kLinuxTexts) EXPECT_EQ(foreign_word_in(t), "") << t;
}

TEST(LinuxWording, ThePlaceholderTakesItsValue) {
  struct Case {
    Text id;
    std::string_view value, filled;
  };
  // The "%@" row passes the placeholder mark as the value: it must come out unchanged, so inserted
  // text is not expanded again. The last row has a text with no placeholder, where the value is
  // dropped.
  const Case cases[] = {
      {Text::kImageSent, "Shot 1.png", "Sent Shot 1.png to Remote Host clipboard + Drops"},
      {Text::kAboutTitle, "2.0.0", "Kestrowin v2.0.0 (Headless Computer Companion)"},
      {Text::kAboutTitle, "%@", "Kestrowin v%@ (Headless Computer Companion)"},
      {Text::kRemoteEmpty, "x", "Remote Host clipboard is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.id, c.value), c.filled);
}

class LinuxWordingShown : public test::DelegateTest {
 protected:
  // Walks the menu depth first and extends the path at each level, so a failure deep in a submenu
  // prints its whole trail, such as "menu > Parent > Child". A row without a submenu ends the
  // recursion.
  void expect_native(const platform::Menu& menu, const std::string& path) {
    for (const auto& item : menu.items()) {
      EXPECT_EQ(foreign_word_in(item->title()), "") << path << " > " << item->title();
      if (item->submenu()) expect_native(*item->submenu(), path + " > " + item->title());
    }
  }
};

TEST_F(LinuxWordingShown, EveryMenuRowTooltipAndHeadlineInBothRoles) {
  // Set ahead of the loop, so both roles launch with virtual displays available.
  machine->virtual_displays.available = true;
  for (int64_t role : {kRoleSender, kRoleHost}) {
    SCOPED_TRACE(role);
    launch(role);
    expect_native(*status().menu, "menu");
    EXPECT_EQ(foreign_word_in(status().tooltip), "") << status().tooltip;
    EXPECT_EQ(foreign_word_in(headline()), "") << headline();
    // Both passes share one delegate, so the first role's run is ended before the next launch.
    delegate.applicationWillTerminate();
  }
}

}  // namespace
}  // namespace kw
