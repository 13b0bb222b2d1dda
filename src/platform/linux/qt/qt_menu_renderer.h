// Mirrors a menu model into a QMenu. Each model item gets one QAction for as long
// as it stays in its menu; changes of an item update that action in place, and a
// menu whose items change is refilled in the same QMenu. Tray menus on Linux break
// when the menu object is replaced, so the QMenu handed in is used for good.
#pragma once

#include <QKeySequence>
#include <memory>
#include <vector>

#include "platform/menu_model.h"

class QAction;
class QMenu;

namespace kw::linux_platform {

// The shortcut hint of a key equivalent: Command is shown as Ctrl and is implied
// when no modifier mask is set; an upper-case key adds Shift.
QKeySequence key_hint(const std::string& key, uint32_t modifier_mask);

class MenuRenderer {
 public:
  explicit MenuRenderer(QMenu& root);
  ~MenuRenderer();  // unhooks the model, which may outlive the renderer
  MenuRenderer(const MenuRenderer&) = delete;
  MenuRenderer& operator=(const MenuRenderer&) = delete;

  void show(std::shared_ptr<platform::Menu> menu);

 private:
  struct Shown;
  std::unique_ptr<Shown> root_;
};

}  // namespace kw::linux_platform
