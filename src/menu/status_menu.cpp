#include "app/kestrowin_delegate.h"

namespace kw {

void KestrowinDelegate::buildMenuBar() {
  statusItem = platform::current().ui->new_status_item();
  setStatusSymbol("mic.fill", "KW", "Kestrowin v2.0 - Headless Mac Companion");
  auto menu = std::make_shared<platform::Menu>("");
  menu->add_item("Quit Kestrowin", "terminate:",
                 [](platform::MenuItem&) { platform::current().ui->terminate(); }, "q");
  statusItem->set_menu(menu);
}

void KestrowinDelegate::setStatusSymbol(const std::string& symbol, const std::string& fallback,
                                        const std::string& tooltip) {
  statusItem->set_tooltip(tooltip);
  if (statusItem->set_symbol_image(symbol, tooltip)) {
    statusItem->set_title("");
  } else {
    statusItem->clear_image();
    statusItem->set_title(fallback);
  }
}

}  // namespace kw
