// The "Microphone Source" submenu and the choice it stores.
#include "app/kestrowin_delegate.h"
#include "sender/input_mics.h"

namespace kw {

namespace {
constexpr const char* kSystemDefaultTitle = "System Default Microphone";
constexpr const char* kRefreshTitle = "Refresh Microphones";
}  // namespace

void KestrowinDelegate::rebuildInputMicsSubmenu() {
  inputMicSubmenu->remove_all_items();
  auto pick = [this](MenuItem& sender) { pickInputMic(sender); };
  auto system_default = inputMicSubmenu->add_item(kSystemDefaultTitle, "pickInputMic:", pick, "");
  // The empty string stands for the system default: startSenderQueue() then sets no device on the
  // queue.
  system_default->set_represented_object(std::string());
  system_default->set_checked(!selectedInputMicUID || selectedInputMicUID->empty());

  auto mics = list_physical_input_mics();
  if (!mics.empty()) inputMicSubmenu->add_item(MenuItem::separator());
  for (auto& mic : mics) {
    auto item = inputMicSubmenu->add_item(mic.name, "pickInputMic:", pick, "");
    // Compared before the next line moves the uid away. If the selected microphone is not listed,
    // no row is checked, the default included.
    item->set_checked(selectedInputMicUID == mic.uid);
    item->set_represented_object(std::move(mic.uid));
  }
  inputMicSubmenu->add_item(MenuItem::separator());
  inputMicSubmenu->add_item(kRefreshTitle, "refreshMicsAction:",
                            [this](MenuItem& sender) { refreshMicsAction(sender); }, "");
}

void KestrowinDelegate::pickInputMic(MenuItem& sender) {
  // The pointer form of any_cast gives null instead of throwing when the row holds another type,
  // and the choice falls back to the system default.
  const auto* uid = std::any_cast<std::string>(&sender.represented_object());
  selectedInputMicUID = uid ? *uid : std::string();
  platform::current().settings->set_text(kSettingSelectedInputMicUID, *selectedInputMicUID);
  // Comes after the uid is copied, since the rebuild removes the rows and uid points into one of
  // them.
  rebuildInputMicsSubmenu();
  // The device is set only while a queue is being built, so a running one is stopped before the
  // state is evaluated again. With no queue, the choice waits for the next start.
  if (senderQueue) {
    stopSenderQueue();
    evaluateState();
  }
}

void KestrowinDelegate::refreshMicsAction(MenuItem&) { rebuildInputMicsSubmenu(); }

}  // namespace kw
