/*
 * Answers modal alerts from within the event loop that shows them. Each test queues a zero-delay
 * timer and then calls run_alert_dialog, which blocks; the timer callback runs inside the dialog's
 * loop, looks up the active QMessageBox, checks its contents and presses a key or clicks a button.
 * Only then does the call return, and the test checks the button code and the field text that came
 * back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "platform/linux/qt/qt_alert_dialog.h"

namespace kw::linux_platform {
namespace {

enum class Answer { ClickSecond, PressReturn, PressEscape };

struct AlertCase {
  Answer answer;
  std::vector<std::string> buttons;
  int expected_button;
};

// Sends the key straight to the field and returns once it has been handled. The dialog reacts only
// if the field lets the event travel up to its parent.
void press(QWidget* target, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &down);
}

// The dialog is answered from inside its own modal loop, as a user would.
TEST(AlertDialogTest, ShowsTheAlertAndAnswersWithTheChosenButtonAndField) {
  // Codes count up from 1000 in the order of the buttons, so "Cancel" at index 1 gives 1001.
  // Escape is expected to give the same code as clicking it.
  const AlertCase kCases[] = {
      {Answer::ClickSecond, {"Set Target", "Cancel"}, 1001},
      {Answer::PressReturn, {"Set Target", "Cancel"}, 1000},
      {Answer::PressEscape, {"Set Target", "Cancel"}, 1001},
      {Answer::PressReturn, {"OK"}, 1000},
  };
  for (const auto& c : kCases) {
    platform::Alert alert;
    alert.message = "Connect to Host Mac";
    alert.informative = "Enter the IP address or host name.";
    alert.buttons = c.buttons;
    alert.text_field = platform::AlertTextField{"10.0.0.5", "192.168.1.20", 260, 24};

    bool checked = false;
    // Must be queued before run_alert_dialog, since nothing after that call runs until the dialog
    // is answered.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      auto* field = box->findChild<QLineEdit*>();
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(box->text(), "Connect to Host Mac");
      EXPECT_EQ(box->informativeText(), "Enter the IP address or host name.");
      EXPECT_EQ(field->text(), "10.0.0.5");
      EXPECT_EQ(field->placeholderText(), "192.168.1.20");
      EXPECT_EQ(box->focusWidget(), field);
      EXPECT_TRUE(field->isVisible());
      field->setText("studio.local");
      // A failed ASSERT leaves only this lambda, so the flag tells the test whether all the
      // lookups succeeded.
      checked = true;
      switch (c.answer) {
        case Answer::ClickSecond:
          // Matched by label, so the order in which the box arranges its buttons doesn't matter.
          for (auto* button : box->findChildren<QPushButton*>())
            if (button->text() == QString::fromStdString(c.buttons[1])) button->click();
          break;
        case Answer::PressReturn:
          press(field, Qt::Key_Return);
          break;
        case Answer::PressEscape:
          press(field, Qt::Key_Escape);
          break;
      }
    });
    platform::AlertResult result = run_alert_dialog(alert);
    EXPECT_TRUE(checked);
    EXPECT_EQ(result.button, c.expected_button);
    EXPECT_EQ(result.field_text, "studio.local");
  }
}

TEST(AlertDialogTest, AlertWithoutFieldAnswersEmptyText) {
  platform::Alert alert;
  alert.message = "Kestrowin v2.0.0 (Headless Computer Companion)";
  alert.buttons = {"OK"};
  QTimer::singleShot(0, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->findChild<QLineEdit*>(), nullptr);
    box->buttons().front()->click();
  });
  platform::AlertResult result = run_alert_dialog(alert);
  EXPECT_EQ(result.button, platform::kAlertFirstButton);
  EXPECT_EQ(result.field_text, "");
}

}  // namespace
}  // namespace kw::linux_platform
