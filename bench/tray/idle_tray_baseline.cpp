// The least a Qt tray program does: an icon and a one-item menu, nothing else. Its
// idle CPU is the floor the real program's is compared with (idle_cpu.sh).
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Quitting with the last window would end a program that has none.
  QApplication::setQuitOnLastWindowClosed(false);
  // Drawn, not themed: a private desktop has no icon theme.
  QPixmap pixmap(22, 22);
  pixmap.fill(QColor(40, 120, 200));
  QMenu menu;
  QObject::connect(menu.addAction("Quit"), &QAction::triggered, &app, &QApplication::quit);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.setToolTip("idle tray baseline");
  tray.setContextMenu(&menu);
  tray.show();
  return app.exec();
}
