#include "platform/linux/qt/qt_menu_renderer.h"

#include <QAction>
#include <QMenu>
#include <algorithm>

namespace kw::linux_platform {

using platform::Menu;
using platform::MenuItem;

QKeySequence key_hint(const std::string& key, uint32_t modifier_mask) {
  QString text = QString::fromStdString(key);
  if (text.size() != 1) return {};  // key equivalents are single characters
  QChar character = text.front();
  Qt::KeyboardModifiers modifiers;
  if (modifier_mask == 0 || (modifier_mask & platform::kModifierCommand))
    modifiers |= Qt::ControlModifier;
  if ((modifier_mask & platform::kModifierShift) || character.isUpper())
    modifiers |= Qt::ShiftModifier;
  return QKeySequence(QKeyCombination(modifiers, Qt::Key(character.toUpper().unicode())));
}

namespace {

QString menu_text(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A checkable action shows an empty box in many trays; the model shows a mark
// only when checked, so the action is checkable only then.
void apply(QAction& action, const MenuItem& item) {
  action.setVisible(!item.hidden());
  if (item.is_separator()) return;
  action.setText(menu_text(item.title()));
  action.setEnabled(item.enabled());
  action.setCheckable(item.checked());
  action.setChecked(item.checked());
  action.setShortcut(key_hint(item.key(), item.modifier_mask()));
}

}  // namespace

// One QMenu and the model it shows; each item's action, and its submenu when it
// has one.
struct MenuRenderer::Shown {
  struct Item {
    std::shared_ptr<MenuItem> model;
    QAction* action = nullptr;
    std::unique_ptr<Shown> submenu;
  };

  explicit Shown(QMenu& qmenu) : qmenu(qmenu) {}
  ~Shown() { unhook(); }

  void show(std::shared_ptr<Menu> menu) {
    if (menu == model) return;
    unhook();
    clear();
    model = std::move(menu);
    if (!model) return;
    model->on_change = [this](const Menu&) { refill(); };
    refill();
  }

  // Appended items are added to what is shown; any other change renders afresh.
  void refill() {
    const auto& now = model->items();
    bool appended = now.size() >= items.size() &&
                    std::equal(items.begin(), items.end(), now.begin(),
                               [](const auto& shown, const auto& item) { return shown->model == item; });
    if (!appended) clear();
    for (size_t i = items.size(); i < now.size(); ++i) add(now[i]);
  }

  void add(const std::shared_ptr<MenuItem>& item) {
    auto shown = std::make_unique<Item>();
    Item* entry = shown.get();
    entry->model = item;
    entry->action = new QAction(&qmenu);
    entry->action->setSeparator(item->is_separator());
    // Only a hint: the menu is a popup, so the key works only while it is open.
    entry->action->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(entry->action, &QAction::triggered, entry->action,
                     [item, action = entry->action] {
                       item->activate();
                       // Qt flips a checkable action's mark on its own before this;
                       // the model decides (the action outlives a refill until the
                       // loop deletes it).
                       apply(*action, *item);
                     });
    qmenu.addAction(entry->action);
    item->on_change = [this, entry](const MenuItem&) { update(*entry); };
    items.push_back(std::move(shown));
    update(*entry);
  }

  void update(Item& entry) {
    apply(*entry.action, *entry.model);
    const auto& submenu = entry.model->submenu();
    if (submenu && !entry.submenu) {
      entry.submenu = std::make_unique<Shown>(*new QMenu(&qmenu));
      entry.action->setMenu(&entry.submenu->qmenu);
    }
    if (submenu) {
      entry.submenu->show(submenu);
    } else if (entry.submenu) {
      entry.action->setMenu(nullptr);
      entry.submenu->qmenu.deleteLater();
      entry.submenu.reset();
    }
  }

  // Removed actions are deleted later: one of them may be the action whose
  // trigger is running right now.
  void clear() {
    for (auto& entry : items) {
      entry->model->on_change = nullptr;
      qmenu.removeAction(entry->action);
      entry->action->deleteLater();
      if (entry->submenu) entry->submenu->qmenu.deleteLater();
    }
    items.clear();
  }

  void unhook() {
    if (model) model->on_change = nullptr;
    for (auto& entry : items) entry->model->on_change = nullptr;
  }

  QMenu& qmenu;
  std::shared_ptr<Menu> model;
  std::vector<std::unique_ptr<Item>> items;
};

MenuRenderer::MenuRenderer(QMenu& root) : root_(std::make_unique<Shown>(root)) {}

MenuRenderer::~MenuRenderer() = default;

void MenuRenderer::show(std::shared_ptr<platform::Menu> menu) { root_->show(std::move(menu)); }

}  // namespace kw::linux_platform
