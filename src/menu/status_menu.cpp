#include <iterator>
#include <string_view>

#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "sender/capture_queue.h"

namespace kw {

namespace {

using Action = void (*)(KestrowinDelegate&, MenuItem&);

template <void (KestrowinDelegate::*method)(MenuItem&)>
void call(KestrowinDelegate& delegate, MenuItem& sender) {
  (delegate.*method)(sender);
}

// The tick calls these with no item; the menu passes its own.
template <void (KestrowinDelegate::*method)(MenuItem*)>
void call_with_item(KestrowinDelegate& delegate, MenuItem& sender) {
  (delegate.*method)(&sender);
}

// Quit goes to the application, which ends the program through termination.
void quit(KestrowinDelegate&, MenuItem&) { platform::current().ui->terminate(); }

constexpr uint32_t kCommandShift = platform::kModifierCommand | platform::kModifierShift;

enum class Initially { Enabled, Disabled, DisabledHidden };

// One row of the status menu. A row without a title is a separator. Key
// equivalents take Command unless a mask is given.
struct MenuRow {
  std::string_view title;
  std::string_view action;  // the action's name, "" for none
  Action perform;           // null while the action has no behaviour on this platform
  std::string_view key;
  uint32_t modifiers;
  MenuItemRef KestrowinDelegate::*property;
  Initially initially;
  bool KestrowinDelegate::*checked_by;  // the setting that checks it at start
  MenuRef KestrowinDelegate::*submenu;
  void (KestrowinDelegate::*fill)();  // fills the submenu as soon as it is attached
};

using D = KestrowinDelegate;
constexpr std::string_view kNone;

// The menu, top to bottom. Rows whose action belongs to a service this build does
// not yet offer keep their place and title, with no behaviour (perform = null).
constexpr MenuRow kMenuRows[] = {
    {"Kestrowin v2.0: Initializing...", kNone, nullptr, kNone, 0, &D::headlineItem,
     Initially::Disabled, nullptr, nullptr, nullptr},
    {"Host Prompt Alert: None", kNone, nullptr, kNone, 0, &D::watchdogAlertItem,
     Initially::DisabledHidden, nullptr, nullptr, nullptr},
    {"48kHz Mic Level: [..........]", kNone, nullptr, kNone, 0, &D::meterItem,
     Initially::Disabled, nullptr, nullptr, nullptr},
    {},
    {text(Text::kRoleHeader), kNone, nullptr, kNone, 0, nullptr, Initially::Disabled, nullptr, nullptr,
     nullptr},
    {text(Text::kSenderRole), "switchToSenderRole:",
     call<&D::switchToSenderRole>, kNone, 0, &D::senderRoleItem, Initially::Enabled, nullptr,
     nullptr, nullptr},
    {text(Text::kHostRole), "switchToHostRole:", call<&D::switchToHostRole>, kNone,
     0, &D::hostRoleItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {},
    {text(Text::kTargetMenu), kNone, nullptr, kNone, 0, &D::targetHostsMenuRoot, Initially::Enabled,
     nullptr, &D::targetHostsSubmenu, &D::rebuildTargetsSubmenu},
    {"Microphone Source", kNone, nullptr, kNone, 0, &D::inputMicMenuRoot, Initially::Enabled,
     nullptr, &D::inputMicSubmenu, &D::rebuildInputMicsSubmenu},
    {"Microphone Gain Boost", kNone, nullptr, kNone, 0, &D::micGainMenuRoot, Initially::Enabled,
     nullptr, &D::micGainSubmenu, &D::rebuildMicGainSubmenu},
    {"Auto-Stream During Screen Sharing / Remote Desktop", "setTriggerAuto:",
     call<&D::setTriggerAuto>, kNone, 0, &D::triggerAutoItem, Initially::Enabled, nullptr,
     nullptr, nullptr},
    {"Always Stream Microphone", "setTriggerAlways:", call<&D::setTriggerAlways>, kNone, 0,
     &D::triggerAlwaysItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {text(Text::kPushToTalk), "setTriggerPTT:", call<&D::setTriggerPTT>, kNone, 0,
     &D::triggerPTTItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {"Mute Microphone", "toggleMute:", call<&D::toggleMute>, "m", 0, &D::muteItem,
     Initially::Enabled, nullptr, nullptr, nullptr},
    {},
    {text(Text::kSendClipboardText), "pushClipboardToRemote:",
     call_with_item<&D::pushClipboardToRemote>, "C",
     kCommandShift, &D::pushClipboardItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {text(Text::kPullClipboard), "pullClipboardFromRemote:",
     call_with_item<&D::pullClipboardFromRemote>, "V", kCommandShift,
     &D::pullClipboardItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {text(Text::kSendImage), "pushScreenshotToRemote:",
     call_with_item<&D::pushScreenshotToRemote>, "S",
     kCommandShift, &D::pushScreenshotItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {"Auto-Push Copied Text While Streaming", "toggleAutoSyncClipboard:",
     call<&D::toggleAutoSyncClipboard>, kNone, 0, &D::autoSyncClipboardItem, Initially::Enabled,
     &D::autoSyncClipboard, nullptr, nullptr},
    {text(Text::kVirtualDisplayMenu), kNone, nullptr, kNone, 0,
     &D::vdisplayMenuRoot, Initially::Enabled, nullptr, &D::vdisplaySubmenu,
     &D::rebuildVirtualDisplaySubmenu},
    {"Auto-Select Virtual Mic While Streaming", "toggleAutoSwitchHostInput:",
     call<&D::toggleAutoSwitchHostInput>, kNone, 0, &D::autoSwitchHostInputItem,
     Initially::Enabled, &D::autoSwitchHostInput, nullptr, nullptr},
    {text(Text::kPreventSleep), "togglePreventHostSleep:",
     call<&D::togglePreventHostSleep>, "k", 0, &D::preventHostSleepItem, Initially::Enabled, &D::preventHostSleep,
     nullptr, nullptr},
    {"Open Received Screenshots Folder (Kestrowin Drops)", "openDropsFolder:", call<&D::openDropsFolder>, kNone, 0,
     &D::openDropsFolderItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {"1-Click Setup Virtual Mic Driver...", "installVirtualMicDriver:",
     call<&D::installVirtualMicDriver>, kNone, 0,
     &D::installDriverItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {},
    {"Launch Kestrowin at Login", "toggleLaunchAtLogin:", call<&D::toggleLaunchAtLogin>, kNone,
     0, &D::launchAtLoginItem, Initially::Enabled, nullptr, nullptr, nullptr},
    {"About Kestrowin v2.0", "showAboutDialog:", call<&D::showAboutDialog>, kNone, 0, nullptr,
     Initially::Enabled, nullptr, nullptr, nullptr},
    {},
    {"Quit Kestrowin", "terminate:", quit, "q", 0, nullptr, Initially::Enabled, nullptr, nullptr,
     nullptr},
};

}  // namespace

void KestrowinDelegate::buildMenuBar() {
  statusItem = platform::current().ui->new_status_item();
  setStatusSymbol("mic.fill", "KW", std::string(text(Text::kIconTooltip)));
  auto menu = std::make_shared<platform::Menu>("");
  for (const MenuRow& row : kMenuRows) {
    if (row.title.empty()) {
      menu->add_item(MenuItem::separator());
      continue;
    }
    MenuItem::Handler handler;
    if (row.perform)
      handler = [this, perform = row.perform](MenuItem& sender) { perform(*this, sender); };
    auto item = std::make_shared<MenuItem>(std::string(row.title), std::string(row.action),
                                           std::move(handler), std::string(row.key));
    if (row.modifiers) item->set_modifier_mask(row.modifiers);
    if (row.initially != Initially::Enabled) item->set_enabled(false);
    if (row.initially == Initially::DisabledHidden) item->set_hidden(true);
    if (row.checked_by) item->set_checked(this->*row.checked_by);
    if (row.property) this->*row.property = item;
    if (row.submenu) {
      this->*row.submenu = std::make_shared<platform::Menu>(std::string(row.title));
      item->set_submenu(this->*row.submenu);
    }
    menu->add_item(item);
    if (row.fill) (this->*row.fill)();
  }
  launchAtLoginItem->set_checked(isLaunchAgentInstalled());  // the file is the setting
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

void KestrowinDelegate::setTriggerAuto(MenuItem&) {
  triggerMode = 0;
  saveTrigger();
}

void KestrowinDelegate::setTriggerAlways(MenuItem&) {
  triggerMode = 1;
  saveTrigger();
}

void KestrowinDelegate::setTriggerPTT(MenuItem&) {
  triggerMode = 2;
  saveTrigger();
}

void KestrowinDelegate::saveTrigger() {
  platform::current().settings->set_integer(kSettingSenderTriggerMode, triggerMode);
  evaluateState();
}

void KestrowinDelegate::toggleMute(MenuItem&) {
  muted = !muted;
  muteItem->set_checked(muted);
  evaluateState();
}

void KestrowinDelegate::rebuildMicGainSubmenu() {
  micGainSubmenu->remove_all_items();
  for (int64_t tag = 0; tag < int64_t(std::size(kGainPresets)); ++tag) {
    auto item = micGainSubmenu->add_item(
        std::string(kGainPresets[tag].label), "selectMicGainPreset:",
        [this](MenuItem& sender) { selectMicGainPreset(sender); }, "");
    item->set_tag(tag);
    item->set_checked(tag == micGainPreset);
  }
}

void KestrowinDelegate::selectMicGainPreset(MenuItem& sender) {
  micGainPreset = sender.tag();
  platform::current().settings->set_integer(kSettingSenderMicGainPreset, micGainPreset);
  syncMicGainGlobal();
  rebuildMicGainSubmenu();
}

}  // namespace kw
