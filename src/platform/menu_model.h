// The menu as plain data. The core builds and changes it; a renderer mirrors it and
// listens for changes through the two hooks, so items are updated in place.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kw::platform {

constexpr uint32_t kModifierShift = 0x20000;
constexpr uint32_t kModifierCommand = 0x100000;

class Menu;

class MenuItem {
 public:
  using Handler = std::function<void(MenuItem&)>;

  MenuItem(std::string title, std::string action, Handler handler, std::string key)
      : title_(std::move(title)),
        action_(std::move(action)),
        handler_(std::move(handler)),
        key_(std::move(key)) {}
  static std::shared_ptr<MenuItem> separator();

  const std::string& title() const { return title_; }
  const std::string& action() const { return action_; }  // the action's name, "" for none
  const std::string& key() const { return key_; }
  uint32_t modifier_mask() const { return modifier_mask_; }
  int64_t tag() const { return tag_; }
  const std::any& represented_object() const { return represented_; }
  bool checked() const { return checked_; }
  bool enabled() const { return enabled_; }
  bool hidden() const { return hidden_; }
  bool is_separator() const { return separator_; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }

  void set_title(std::string title);
  void set_modifier_mask(uint32_t mask);
  void set_tag(int64_t tag) { tag_ = tag; }
  void set_represented_object(std::any object) { represented_ = std::move(object); }
  void set_checked(bool on);
  void set_enabled(bool on);
  void set_hidden(bool on);
  void set_submenu(std::shared_ptr<Menu> menu);

  // Runs the action as a click on the item would; nothing for an item without one.
  void activate();

  std::function<void(const MenuItem&)> on_change;  // set by the renderer

 private:
  void changed() {
    if (on_change) on_change(*this);
  }

  std::string title_;
  std::string action_;
  Handler handler_;
  std::string key_;
  uint32_t modifier_mask_ = 0;
  int64_t tag_ = 0;
  std::any represented_;
  bool checked_ = false;
  bool enabled_ = true;
  bool hidden_ = false;
  bool separator_ = false;
  std::shared_ptr<Menu> submenu_;
};

class Menu {
 public:
  explicit Menu(std::string title) : title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  void add_item(std::shared_ptr<MenuItem> item);
  std::shared_ptr<MenuItem> add_item(std::string title, std::string action,
                                     MenuItem::Handler handler, std::string key);
  void remove_all_items();

  std::function<void(const Menu&)> on_change;  // items added or removed

 private:
  void changed() {
    if (on_change) on_change(*this);
  }

  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace kw::platform
