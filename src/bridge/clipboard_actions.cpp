// The Sender's bridge actions and the toast that reports them. Exchanges run on a
// background queue; what they find comes back to the main thread.
#include <string>
#include <vector>

#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "bridge/client.h"
#include "bridge/drops.h"
#include "bridge/protocol.h"
#include "bridge/screenshots.h"
#include "discovery/destination.h"

namespace kw {

namespace {
constexpr int64_t kToastSeconds = 4;  // the message shows this many seconds after its own
constexpr std::string_view kNoDestination = text(Text::kSelectHostFirst);
constexpr std::string_view kNoText = "Clipboard has no text (try Send Screenshot)";
constexpr std::string_view kTextSent = text(Text::kTextSent);
constexpr std::string_view kBridgeUnreachable = text(Text::kBridgeUnreachable);
constexpr std::string_view kPulled = text(Text::kPulled);
constexpr std::string_view kRemoteEmpty = text(Text::kRemoteEmpty);
constexpr std::string_view kRemoteNotText = text(Text::kRemoteNotText);
constexpr std::string_view kNoImage = "No image on clipboard or Desktop screenshot found";
constexpr std::string_view kImageNotSent = text(Text::kImageNotSent);
constexpr std::string_view kClipboardImageName = "Clipboard Image";
constexpr std::string_view kScreenshotsSubfolder = "Screenshots";

// One exchange at the copied destination, on a background queue; `done` gets the
// payload of a successful exchange (status 1), none otherwise, on the main thread.
void exchange_in_background(uint16_t port, const sockaddr_in& to, uint8_t op,
                            std::vector<uint8_t> payload,
                            std::function<void(std::optional<std::vector<uint8_t>>)> done) {
  auto* dispatch = platform::current().dispatch;
  dispatch->async_background(platform::QoS::UserInitiated, [=, payload = std::move(payload)] {
    uint8_t status = kBridgeStatusFailed;
    auto reply = bridge_exchange_with_addr(to, port, op, payload, &status);
    if (status != kBridgeStatusOk) reply.reset();
    dispatch->async_main([done, reply = std::move(reply)] { done(reply); });
  });
}

struct ImageToSend {
  std::vector<uint8_t> png;
  std::string name;
};

// The clipboard's PNG, else its other image data as PNG, else the newest screenshot
// in the desktop or pictures folders (the places desktops put them).
std::optional<ImageToSend> pick_image() {
  auto& p = platform::current();
  if (auto png = p.pasteboard->data(platform::PasteboardType::Png); png && !png->empty())
    return ImageToSend{std::move(*png), std::string(kClipboardImageName)};
  if (auto other = p.pasteboard->data(platform::PasteboardType::OtherImage);
      other && !other->empty()) {
    if (auto png = p.pasteboard->png_from_image_data(*other); png && !png->empty())
      return ImageToSend{std::move(*png), std::string(kClipboardImageName)};
  }
  std::string pictures = p.workspace->pictures_directory();
  auto file = newest_screenshot(
      {p.workspace->desktop_directory(), pictures, pictures + "/" + std::string(kScreenshotsSubfolder)});
  if (!file) return std::nullopt;
  auto bytes = read_screenshot(file->path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return ImageToSend{std::move(*bytes), file->name};
}
}  // namespace

void KestrowinDelegate::showBridgeToast(const std::string& message, bool notify) {
  auto& p = platform::current();
  bridgeToastText = message;
  bridgeToastUntil = p.clock->now_seconds() + kToastSeconds;
  if (notify) p.ui->notify(message);
  evaluateState();
}

void KestrowinDelegate::pushClipboardToRemote(MenuItem* item) {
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
  exchange_in_background(hostBridgePort, to.dest, kBridgeOpSetClipboard,
                         std::vector<uint8_t>(text->begin(), text->end()),
                         [this, automatic = item == nullptr](
                             std::optional<std::vector<uint8_t>> reply) {
                           // A copy pushed by itself while streaming is no news;
                           // its failure is.
                           showBridgeToast(std::string(reply ? kTextSent : kBridgeUnreachable),
                                           !(reply && automatic));
                         });
}

void KestrowinDelegate::pullClipboardFromRemote(MenuItem*) {
  DestinationCopy to = copy_destination();
  if (!to.has_dest) {
    showBridgeToast(std::string(kNoDestination));
    return;
  }
  exchange_in_background(hostBridgePort, to.dest, kBridgeOpGetClipboard, {},
                         [this](std::optional<std::vector<uint8_t>> reply) {
    if (!reply) {
      showBridgeToast(std::string(kBridgeUnreachable));
      return;
    }
    // Bytes that are no text must not wipe the user's clipboard.
    if (!is_valid_utf8(*reply)) {
      showBridgeToast(std::string(kRemoteNotText));
      return;
    }
    auto& pasteboard = *platform::current().pasteboard;
    pasteboard.clear_contents();
    pasteboard.set_string(std::string_view(reinterpret_cast<const char*>(reply->data()),
                                           reply->size()));
    lastSyncedPasteboardCount = pasteboard.change_count();
    showBridgeToast(std::string(reply->empty() ? kRemoteEmpty : kPulled));
  });
}

void KestrowinDelegate::pushScreenshotToRemote(MenuItem*) {
  DestinationCopy to = copy_destination();
  if (!to.has_dest) {
    showBridgeToast(std::string(kNoDestination));
    return;
  }
  auto image = pick_image();
  if (!image) {
    showBridgeToast(std::string(kNoImage));
    return;
  }
  std::string sent = fill(Text::kImageSent, image->name);
  exchange_in_background(hostBridgePort, to.dest, kBridgeOpDropImage, std::move(image->png),
                         [this, sent](std::optional<std::vector<uint8_t>> reply) {
                           showBridgeToast(reply ? sent : std::string(kImageNotSent));
                         });
}

void KestrowinDelegate::openDropsFolder(MenuItem&) {
  platform::current().workspace->open_folder(kestrowin_drops_dir());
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
