/*
 * Checks that a QMenu follows a menu model, and that triggering its actions reaches the model. The
 * fixture fills the model and shows it through the renderer; tests then change items or trigger
 * actions and compare the resulting QActions with the model. Submenus are refilled while one of
 * their own actions is being triggered, so tests fetch those actions again afterwards. A separate
 * table covers how key letters and modifier masks become shortcuts.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "platform/linux/qt/qt_menu_renderer.h"

namespace kw::linux_platform {
namespace {

using platform::Menu;
using platform::MenuItem;

// A status menu in miniature: a disabled headline, a separator, a key item, a
// submenu whose items pick one value, and a hidden row.
class MenuRendererTest : public testing::Test {
 protected:
  // The order of the items matters: tests address them by index, from 0 for the headline to 4 for
  // the hidden prompt, with the separator counted as 1.
  void SetUp() override {
    headline = menu->add_item("Ready", "", nullptr, "");
    headline->set_enabled(false);
    menu->add_item(MenuItem::separator());
    mute = menu->add_item("Mute Microphone", "toggleMute:",
                          [](MenuItem& item) { item.set_checked(!item.checked()); }, "m");
    auto gain_root = menu->add_item("Mic Gain", "", nullptr, "");
    gain_root->set_submenu(gain);
    prompt = menu->add_item("Prompt", "", nullptr, "");
    prompt->set_hidden(true);
    fill_gain();
    renderer.show(menu);
  }

  // As the program does: the submenu is emptied and filled again on each choice.
  void fill_gain() {
    gain->remove_all_items();
    for (int tag = 0; tag < 3; ++tag) {
      auto item = gain->add_item("Gain " + std::to_string(tag), "selectMicGainPreset:",
                                 [this](MenuItem& chosen) {
                                   // Read the tag before refilling: fill_gain removes the chosen
                                   // item from its menu and needs the new `selected` to place the
                                   // mark.
                                   selected = chosen.tag();
                                   fill_gain();
                                 },
                                 "");
      item->set_tag(tag);
      item->set_checked(tag == selected);
    }
  }

  // A separator shows up as an empty string.
  QStringList texts(const QMenu& m) const {
    QStringList out;
    for (auto* action : m.actions()) out << action->text();
    return out;
  }

  // Declared before the renderer built on it, so it is destroyed after the renderer.
  QMenu qmenu;
  MenuRenderer renderer{qmenu};
  std::shared_ptr<Menu> menu = std::make_shared<Menu>("");
  std::shared_ptr<Menu> gain = std::make_shared<Menu>("");
  std::shared_ptr<MenuItem> headline, mute, prompt;
  // Starts at 0, so "Gain 0" carries the mark when the menu is first shown.
  int64_t selected = 0;
};

TEST_F(MenuRendererTest, RendersTheModel) {
  auto actions = qmenu.actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(texts(qmenu), (QStringList{"Ready", "", "Mute Microphone", "Mic Gain", "Prompt"}));
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isSeparator());
  // A lower-case letter with no modifiers given becomes Ctrl plus that letter.
  EXPECT_EQ(actions[2]->shortcut().toString(), "Ctrl+M");
  EXPECT_FALSE(actions[2]->isChecked());
  EXPECT_FALSE(actions[4]->isVisible());
  ASSERT_NE(actions[3]->menu(), nullptr);
  EXPECT_EQ(texts(*actions[3]->menu()), (QStringList{"Gain 0", "Gain 1", "Gain 2"}));
  EXPECT_TRUE(actions[3]->menu()->actions()[0]->isChecked());
}

TEST_F(MenuRendererTest, ItemChangesUpdateTheSameActionsInPlace) {
  const auto before = qmenu.actions();
  headline->set_title("Streaming -> Studio & Office");
  mute->set_checked(true);
  prompt->set_hidden(false);
  headline->set_enabled(true);
  menu->add_item("Quit", "terminate:", nullptr, "q");

  const auto after = qmenu.actions();
  ASSERT_EQ(after.size(), 6);
  // Compares pointers: changing or appending items must keep the existing actions, not replace
  // them with equal ones.
  for (int i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  // Qt reads a single & as the marker of a mnemonic, so a literal one has to be doubled.
  EXPECT_EQ(after[0]->text(), "Streaming -> Studio && Office");  // not a mnemonic
  EXPECT_TRUE(after[0]->isEnabled());
  EXPECT_TRUE(after[2]->isChecked());
  EXPECT_TRUE(after[4]->isVisible());
  EXPECT_EQ(after[5]->shortcut().toString(), "Ctrl+Q");
}

TEST_F(MenuRendererTest, SubmenuRefillsInItsOwnMenu) {
  QAction* root = qmenu.actions()[3];
  QMenu* submenu = root->menu();
  gain->remove_all_items();
  gain->add_item("Only", "", nullptr, "");
  // The parent action must keep the same QMenu when its contents are replaced, and also when
  // another submenu model is attached below.
  EXPECT_EQ(root->menu(), submenu);
  EXPECT_EQ(texts(*submenu), QStringList{"Only"});

  auto other = std::make_shared<Menu>("");
  other->add_item("Other", "", nullptr, "");
  menu->items()[3]->set_submenu(other);
  EXPECT_EQ(root->menu(), submenu);
  EXPECT_EQ(texts(*submenu), QStringList{"Other"});
  gain->add_item("Detached", "", nullptr, "");  // the old submenu no longer shows
  EXPECT_EQ(texts(*submenu), QStringList{"Other"});
}

// A choice that rebuilds its own submenu, as the gain items do, removes the action
// being triggered; the marks then follow the model, not Qt's own toggling.
TEST_F(MenuRendererTest, TriggeredActionsRunTheirItemAndShowTheModelsState) {
  QMenu* submenu = qmenu.actions()[3]->menu();
  submenu->actions()[2]->trigger();
  EXPECT_EQ(selected, 2);
  // Fetched again because the refill removed the actions that were there before the trigger.
  auto refilled = submenu->actions();
  ASSERT_EQ(refilled.size(), 3);
  EXPECT_FALSE(refilled[0]->isChecked());
  EXPECT_TRUE(refilled[2]->isChecked());

  refilled[2]->trigger();  // choosing the checked item again keeps its mark
  EXPECT_TRUE(submenu->actions()[2]->isChecked());

  // A choice that leaves its item checked, as picking the current trigger mode does.
  auto current = menu->add_item("Auto-Stream", "setTriggerAuto:",
                                [](MenuItem& item) { item.set_checked(true); }, "");
  // Qt flips a checkable action when it is triggered, while the handler sets a value the model
  // already has. The mark must be restored even though the model didn't change.
  current->set_checked(true);
  QAction* current_action = qmenu.actions().back();
  current_action->trigger();
  EXPECT_TRUE(current_action->isChecked());

  QAction* mute_action = qmenu.actions()[2];
  mute_action->trigger();
  EXPECT_TRUE(mute->checked());
  EXPECT_TRUE(mute_action->isChecked());
  // The second trigger returns the item to unchecked, which shows that each trigger runs the
  // handler once.
  mute_action->trigger();
  EXPECT_FALSE(mute_action->isChecked());
}

// The inner scope destroys the renderer and then the QMenu while the model lives on. Later changes
// to an item, to its submenu and to the whole list cover each level the renderer may have been
// observing.
TEST(MenuRendererLifetimeTest, ModelOutlivesTheRenderer) {
  auto model = std::make_shared<Menu>("");
  auto item = model->add_item("Item", "", nullptr, "");
  item->set_submenu(std::make_shared<Menu>(""));
  {
    QMenu qmenu;
    MenuRenderer renderer(qmenu);
    renderer.show(model);
  }
  // None of these may reach the destroyed menu.
  item->set_title("Later");
  item->submenu()->add_item("Sub", "", nullptr, "");
  model->remove_all_items();
}

TEST(KeyHintTest, CommandIsCtrlAndUpperCaseAddsShift) {
  struct Case {
    const char* key;
    uint32_t mask;
    const char* hint;
  };
  // A mask of 0 means Ctrl by default, while an explicit mask is taken as given, so "v" with Shift
  // alone gets no Ctrl. An upper-case "C" adds Shift once, even if the mask already has it. An
  // empty key or one of two characters gives no shortcut.
  constexpr Case kCases[] = {
      {"q", 0, "Ctrl+Q"},
      {"C", 0, "Ctrl+Shift+C"},
      {"C", platform::kModifierCommand | platform::kModifierShift, "Ctrl+Shift+C"},
      {"k", platform::kModifierCommand, "Ctrl+K"},
      {"v", platform::kModifierShift, "Shift+V"},
      {",", 0, "Ctrl+,"},
      {"", 0, ""},
      {"ab", 0, ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(key_hint(c.key, c.mask).toString(), c.hint) << c.key << " " << c.mask;
}

}  // namespace
}  // namespace kw::linux_platform
