/*
 * Finds rows of the status menu by their title and activates them as a click would. The login
 * row's check mark is compared with the login file in the simulated machine, which the tests also
 * set or make fail directly, and the About row's alert is compared word for word. Each test
 * launches the delegate in a role before it looks up a row.
 */
#include <gtest/gtest.h>

#include "delegate_fixture.h"

namespace kw {
namespace {

class LoginAboutTest : public test::DelegateTest {
 protected:
  MenuItem& row(const std::string& title) {
    for (const auto& item : status().menu->items())
      if (item->title() == title) return *item;
    // A reference cannot say "not found", so a missing title throws and ends the test there.
    throw std::runtime_error("no row " + title);
  }
  MenuItem& login() { return row("Launch Kestrowin at Login"); }
};

TEST_F(LoginAboutTest, TheLoginRowWritesAndRemovesTheFileThatIsItsSetting) {
  launch(kRoleSender);
  EXPECT_FALSE(login().checked());
  login().activate();
  EXPECT_EQ(machine->login_item.file, "/usr/bin/kestrowin");
  EXPECT_TRUE(login().checked());
  login().activate();
  EXPECT_FALSE(machine->login_item.file);
  EXPECT_FALSE(login().checked());
}

TEST_F(LoginAboutTest, AFilePutThereByOtherMeansChecksTheRowAndIsRemoved) {
  machine->login_item.file = "/opt/other/kestrowin --flag";
  launch(kRoleHost);
  EXPECT_TRUE(login().checked());
  login().activate();
  EXPECT_FALSE(machine->login_item.file);
}

// A write or a removal that failed is not shown as done.
TEST_F(LoginAboutTest, TheMarkFollowsWhatTheFileWillDo) {
  launch(kRoleSender);
  // The click alone must not set the mark: with the write refused there is no file, so the row
  // stays unchecked.
  machine->login_item.fail_writes = true;
  login().activate();
  EXPECT_FALSE(login().checked());

  // This write has to succeed, or there would be no file for the failing removal to leave behind.
  machine->login_item.fail_writes = false;
  login().activate();
  machine->login_item.fail_removal = true;
  login().activate();
  EXPECT_TRUE(login().checked());
  EXPECT_TRUE(machine->login_item.file);
}

TEST_F(LoginAboutTest, AboutShowsTheVersionAndOneButton) {
  launch(kRoleSender);
  row("About Kestrowin v2.0").activate();
  // An assertion, because the next line reads the first alert.
  ASSERT_EQ(machine->ui.alerts_shown.size(), 1u);
  const auto& alert = machine->ui.alerts_shown[0];
  EXPECT_EQ(alert.message, "Kestrowin v2.0.0 (Headless Computer Companion)");
  EXPECT_EQ(alert.informative,
            "48kHz Studio Voice Pass-Through, 1-Click HiDPI Virtual Display, Cross-Computer "
            "Clipboard & Screenshot Bridge, Headless Sleep Guard, and Stuck Permission Prompt "
            "Watchdog.\n\nCompatible with Remmina, KRDC, GNOME Connections, Vinagre, TigerVNC, "
            "FreeRDP, X2Go, RustDesk, Parsec, RealVNC, AnyDesk, NoMachine & TeamViewer.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK"}));
  auto entries = machine->journal.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "ui.activate"), entries.end());
}

}  // namespace
}  // namespace kw
