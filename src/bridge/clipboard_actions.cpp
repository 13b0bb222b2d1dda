// The Sender's bridge actions and the toast that reports them. Exchanges run on a
// background queue; what they find comes back to the main thread.
#include <string>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "bridge/client.h"
#include "bridge/protocol.h"
#include "discovery/destination.h"

namespace kw {

namespace {
constexpr int64_t kToastSeconds = 4;  // the message shows this many seconds after its own
constexpr std::string_view kNoDestination = "Select a Remote Mac first";
constexpr std::string_view kNoText = "Clipboard has no text (try Send Screenshot)";
constexpr std::string_view kTextSent = "Copied text sent to Remote Mac clipboard";
constexpr std::string_view kBridgeUnreachable = "Could not reach Remote Mac bridge (port 18996)";
}  // namespace

void KestrowinDelegate::showBridgeToast(const std::string& message) {
  bridgeToastText = message;
  bridgeToastUntil = platform::current().clock->now_seconds() + kToastSeconds;
  evaluateState();
}

void KestrowinDelegate::pushClipboardToRemote(MenuItem*) {
  auto& p = platform::current();
  DestinationCopy to = copy_destination();
  if (!to.has_dest) {
    showBridgeToast(std::string(kNoDestination));
    return;
  }
  auto text = p.pasteboard->string();
  if (!text || text->empty()) {
    showBridgeToast(std::string(kNoText));
    return;
  }
  uint16_t port = hostBridgePort;
  auto* dispatch = p.dispatch;
  dispatch->async_background(
      platform::QoS::UserInitiated,
      [this, dispatch, to, port, payload = std::vector<uint8_t>(text->begin(), text->end())] {
        uint8_t status = kBridgeStatusFailed;
        bool sent = bridge_exchange_with_addr(to.dest, port, kBridgeOpSetClipboard, payload,
                                              &status) &&
                    status == kBridgeStatusOk;
        dispatch->async_main([this, sent] {
          showBridgeToast(std::string(sent ? kTextSent : kBridgeUnreachable));
        });
      });
}

void KestrowinDelegate::toggleAutoSyncClipboard(MenuItem&) {
  auto& p = platform::current();
  autoSyncClipboard = !autoSyncClipboard;
  autoSyncClipboardItem->set_checked(autoSyncClipboard);
  p.settings->set_boolean(kSettingAutoSyncClipboard, autoSyncClipboard);
  // Only what is copied from now on is pushed.
  lastSyncedPasteboardCount = p.pasteboard->change_count();
}

}  // namespace kw
