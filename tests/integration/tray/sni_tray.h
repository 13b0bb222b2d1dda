// Reads a tray icon back the way a StatusNotifierItem host sees it: the item that
// a process registered with the watcher, its properties, and its menu over
// com.canonical.dbusmenu as a plain tree; and clicks menu items the way a host
// does. Everything over its own connection to one bus, with blocking calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kw::testenv {

// One dbusmenu item with the properties' documented defaults filled in.
struct DbusMenuItem {
  int id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;              // as shown: access-key marks taken out
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "", "checkmark" or "radio"
  int toggle_state = -1;    // 1 checked, 0 unchecked, -1 neither
  // Key chords, each a list of modifier names ("Control", "Shift", ...) and a key.
  std::vector<std::vector<std::string>> shortcut;
  std::string children_display;  // "submenu" for an item that opens one
  std::vector<DbusMenuItem> children;

  bool separator() const { return type == "separator"; }
  bool checked() const { return toggle_state == 1; }
};

struct SniItem {
  std::string service;  // bus name
  std::string path;     // object path
};

struct SniProperties {
  std::string status;         // "Passive", "Active" or "NeedsAttention"
  std::string icon_name;      // a themed icon or a file
  int icon_pixmaps = 0;       // images of IconPixmap with data
  std::string tooltip_title;  // the tooltip text a host shows
  std::string tooltip_text;
  std::string menu;  // dbusmenu object path
};

// dbusmenu marks an access key with '_' and writes a literal '_' as "__".
std::string dbusmenu_label_text(const std::string& label);

class SniTray {
 public:
  explicit SniTray(const std::string& bus_address);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  bool connected() const;
  // The watcher's registered items, as it lists them ("<bus name><path>").
  std::vector<std::string> registered();
  // The item registered by the process `pid`, if there is one.
  std::optional<SniItem> find(pid_t pid);
  std::optional<SniProperties> properties(const SniItem& item);
  // The whole menu: the root item, its children the rows.
  std::optional<DbusMenuItem> menu(const SniItem& item);
  // Chooses an item as a host does when the user clicks it; whether the call went
  // through.
  bool click(const SniItem& item, int id);

 private:
  std::string name_;  // of the private connection
};

}  // namespace kw::testenv
