/*
 * Applies changes to the menu data and reports them synchronously through on_change. The new value
 * is stored before the hook runs, so a renderer that reads the item or menu from inside it sees
 * the updated state.
 */
#include "platform/menu_model.h"

namespace kw::platform {

std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>("", "", nullptr, "");
  item->separator_ = true;
  return item;
}

void MenuItem::set_title(std::string title) {
  // An equal title returns before the hook, so setting it repeatedly causes no renderer update.
  if (title == title_) return;
  title_ = std::move(title);
  changed();
}

void MenuItem::set_modifier_mask(uint32_t mask) {
  modifier_mask_ = mask;
  changed();
}

void MenuItem::set_checked(bool on) {
  if (on == checked_) return;
  checked_ = on;
  changed();
}

void MenuItem::set_enabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  changed();
}

void MenuItem::set_hidden(bool on) {
  if (on == hidden_) return;
  hidden_ = on;
  changed();
}

void MenuItem::set_submenu(std::shared_ptr<Menu> menu) {
  submenu_ = std::move(menu);
  changed();
}

void MenuItem::activate() {
  if (handler_) handler_(*this);
}

void Menu::add_item(std::shared_ptr<MenuItem> item) {
  items_.push_back(std::move(item));
  changed();
}

std::shared_ptr<MenuItem> Menu::add_item(std::string title, std::string action,
                                         MenuItem::Handler handler, std::string key) {
  auto item = std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(handler),
                                         std::move(key));
  // The hook runs in here, before the caller receives the item to adjust it further.
  add_item(item);
  return item;
}

void Menu::remove_all_items() {
  // Drops only this menu's references; an item shared elsewhere lives on.
  items_.clear();
  changed();
}

}  // namespace kw::platform
