#include "platform/linux/qt/qt_alert_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

namespace kw::linux_platform {

namespace {

QString qt_text(const std::string& text) { return QString::fromStdString(text); }

// QMessageBox has no accessory slot: the field goes into its grid between the
// texts and the buttons. Added last, since setting texts lays the box out afresh.
QLineEdit* add_text_field(QMessageBox& box, const platform::AlertTextField& wanted) {
  auto* field = new QLineEdit(qt_text(wanted.text), &box);
  field->setPlaceholderText(qt_text(wanted.placeholder));
  if (wanted.width > 0) field->setMinimumWidth(wanted.width);
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  auto* buttons = box.findChild<QDialogButtonBox*>();
  if (grid && buttons) {
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(buttons), &row, &column, &rows, &columns);
    grid->removeWidget(buttons);
    grid->addWidget(field, row, column, 1, columns);
    grid->addWidget(buttons, row + 1, column, rows, columns);
  }
  field->setFocus();
  field->selectAll();
  return field;
}

}  // namespace

platform::AlertResult run_alert_dialog(const platform::Alert& alert) {
  QMessageBox box;
  box.setText(qt_text(alert.message));
  box.setInformativeText(qt_text(alert.informative));
  std::vector<QPushButton*> buttons;
  for (const auto& title : alert.buttons)
    buttons.push_back(box.addButton(qt_text(title), QMessageBox::ActionRole));
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));  // an alert has one at least
  box.setDefaultButton(buttons.front());
  // Escape answers "Cancel" where there is one, as alerts do elsewhere.
  auto cancel = std::find_if(buttons.begin(), buttons.end(),
                             [](QPushButton* b) { return b->text() == QLatin1String("Cancel"); });
  if (cancel != buttons.end()) box.setEscapeButton(*cancel);

  QLineEdit* field = alert.text_field ? add_text_field(box, *alert.text_field) : nullptr;

  // A tray program has no window of its own in front: the alert brings itself there.
  QTimer::singleShot(0, &box, [&box] {
    box.raise();
    box.activateWindow();
  });
  box.exec();

  auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
  int index = chosen == buttons.end() ? 0 : int(chosen - buttons.begin());
  return {platform::kAlertFirstButton + index, field ? field->text().toStdString() : ""};
}

}  // namespace kw::linux_platform
