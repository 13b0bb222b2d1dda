/*
 * Stands in for a menu and dialogs by printing lines to a stream. The status item hooks the change
 * callbacks of the menu's first rows and prints a row when its visible text changes; an alert is
 * printed and answered at once, without waiting for input.
 */
#include "platform/linux/posix/posix_terminal_ui.h"

#include <string>
#include <vector>

namespace kw::linux_platform {

namespace {

// The rows that carry the status: the headline and the prompt alert under it.
constexpr size_t kStatusRows = 2;

class TerminalStatusItem : public platform::StatusItem {
 public:
  explicit TerminalStatusItem(std::FILE* out) : out_(out) {}
  ~TerminalStatusItem() override { unhook(); }

  void set_tooltip(const std::string&) override {}
  bool set_symbol_image(const std::string&, const std::string&) override { return true; }
  void clear_image() override {}
  void set_title(const std::string&) override {}

  void set_menu(std::shared_ptr<platform::Menu> menu) override {
    // The old menu is shared and may outlive this object, and its callbacks hold a raw this, so
    // they are cleared before the menu is let go.
    unhook();
    menu_ = std::move(menu);
    printed_.assign(kStatusRows, std::string());
    const auto& items = menu_->items();
    for (size_t row = 0; row < kStatusRows && row < items.size(); ++row) {
      items[row]->on_change = [this, row](const platform::MenuItem& item) { show(row, item); };
      show(row, *items[row]);
    }
  }

 private:
  void show(size_t row, const platform::MenuItem& item) {
    // A hidden row is remembered as empty text. A title set twice prints once, but one that is
    // hidden and then shown again prints a second time.
    std::string text = item.hidden() ? std::string() : item.title();
    if (text == printed_[row]) return;
    printed_[row] = text;
    if (text.empty()) return;
    std::fprintf(out_, "kestrowin: %s\n", text.c_str());
    std::fflush(out_);
  }

  void unhook() {
    if (!menu_) return;
    const auto& items = menu_->items();
    for (size_t row = 0; row < kStatusRows && row < items.size(); ++row)
      items[row]->on_change = nullptr;
  }

  std::FILE* out_;
  std::shared_ptr<platform::Menu> menu_;
  std::vector<std::string> printed_;
};

}  // namespace

std::unique_ptr<platform::StatusItem> TerminalUserInterface::new_status_item() {
  return std::make_unique<TerminalStatusItem>(out_);
}

platform::AlertResult TerminalUserInterface::run_alert(const platform::Alert& alert) {
  std::fprintf(out_, "kestrowin: %s%s%s\n", alert.message.c_str(),
               alert.informative.empty() ? "" : " - ", alert.informative.c_str());
  std::fflush(out_);
  // The last button is the answer: three buttons give kAlertFirstButton + 2. With none, the offset
  // stays 0 rather than wrapping below zero.
  int last = alert.buttons.empty() ? 0 : int(alert.buttons.size()) - 1;
  return {platform::kAlertFirstButton + last, {}};
}

}  // namespace kw::linux_platform
