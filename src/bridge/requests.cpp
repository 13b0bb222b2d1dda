#include "bridge/requests.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "bridge/drop_disk_budget.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "bridge/server_limits.h"
#include "platform/platform.h"
#include "services/host_status.h"

namespace kw {

namespace {

constexpr size_t kMinImageBytes = 9;
constexpr std::string_view kInMemoryDropName = "in-memory-drop.png";

using Outcome = platform::ImageDecoding::Outcome;

// One image decoded at a time: drops arriving together cannot multiply the memory
// a decoded image takes, and only the last of them stays on the clipboard anyway.
// Guards no value; held from the decode until the image is on the clipboard.
Mutex g_clipboard_image_lock;

// Whether a drop of `incoming` more bytes keeps the disk budget; one line on
// standard error when it does not. A file system that cannot be read is left to
// the writes themselves.
bool drop_keeps_disk_budget(const std::string& folder, uint64_t incoming) {
  auto space = disk_space_of(folder);
  if (!space || leaves_drop_reserve(*space, incoming)) return true;
  std::fprintf(stderr,
               "kestrowin: bridge drop refused: it would leave less than %llu MiB free on the "
               "disk of %s\n",
               static_cast<unsigned long long>(drop_reserve(space->total) >> 20), folder.c_str());
  return false;
}

BridgeResponse ok(std::string payload = {}) { return {kBridgeStatusOk, std::move(payload), {}}; }
BridgeResponse failed() { return {}; }

BridgeResponse host_status() {
  HostStatusSnapshot host = host_status_snapshot();
  std::string& vdisplay = host.vdisplay_label;
  if (!is_valid_utf8({reinterpret_cast<const uint8_t*>(vdisplay.data()), vdisplay.size()}))
    vdisplay = kVDisplayLabelOff;
  nlohmann::json status = {{"modalAlert", host.modal_owner.empty() ? 0 : 1},
                           {"modalOwner", host.modal_owner},
                           {"sleepGuard", host.sleep_guard_active},
                           {"virtualDisplay", vdisplay},
                           {"version", kBridgeVersion}};
  // A label cut inside a character is sent with a replacement character rather
  // than failing the whole report.
  return ok(status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

BridgeResponse set_clipboard(const BridgeRequest& request) {
  std::span<const uint8_t> payload(request.text.get(), request.length);
  if (!is_valid_utf8(payload)) return failed();
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (request.in_memory) {
    MutexLock lock(g_bridge_test_clipboard_lock);
    g_bridge_test_clipboard = text;
    return ok();
  }
  bool ran = platform::current().dispatch->sync_main([&] {
    auto& pasteboard = *platform::current().pasteboard;
    pasteboard.clear_contents();
    pasteboard.set_string(text);
  });
  return ran ? ok() : failed();  // not run: shutting down, the clipboard was not set
}

std::optional<BridgeResponse> get_clipboard(const BridgeRequest& request) {
  BridgeResponse response = ok();
  std::optional<PayloadBudget::Lease> lease;
  if (request.in_memory) {
    MutexLock lock(g_bridge_test_clipboard_lock);
    lease = bridge_payload_budget().reserve(g_bridge_test_clipboard.size());
    if (lease) response.payload = g_bridge_test_clipboard;
  } else {
    bool ran = platform::current().dispatch->sync_main([&] {
      std::string text = platform::current().pasteboard->string().value_or("");
      lease = bridge_payload_budget().reserve(text.size());
      if (lease) response.payload = std::move(text);
    });
    if (!ran) return failed();  // shutting down: the clipboard is unknown, not empty
  }
  if (!lease) return std::nullopt;
  response.lease = std::move(*lease);
  return response;
}

// Decoded off the main thread, which only sets the result. Only a PNG goes on the
// clipboard: anything else, and an image too large for it, stays a file only.
void put_on_clipboard(const std::string& path) {
  MutexLock lock(g_clipboard_image_lock);
  auto& pasteboard = *platform::current().pasteboard;
  auto decoding = pasteboard.decode_image_file(path, kBridgeMaxClipboardImagePixels);
  switch (decoding.outcome) {
    case Outcome::Decoded:
      // At shutdown the clipboard simply keeps what it had.
      (void)platform::current().dispatch->sync_main(
          [&] { pasteboard.set_image(std::move(decoding.image)); });
      break;
    case Outcome::TooLarge:
      std::fprintf(stderr,
                   "kestrowin: bridge drop %s is %u x %u pixels, more than the clipboard takes "
                   "(%llu); kept as a file only\n",
                   path.c_str(), decoding.width, decoding.height,
                   static_cast<unsigned long long>(kBridgeMaxClipboardImagePixels));
      break;
    case Outcome::NotPng:
      std::fprintf(stderr, "kestrowin: bridge drop %s is not a PNG; kept as a file only\n",
                   path.c_str());
      break;
    case Outcome::NotAnImage:
      std::fprintf(stderr,
                   "kestrowin: bridge drop %s does not decode as a PNG; kept as a file only\n",
                   path.c_str());
      break;
  }
}

BridgeResponse drop_image(BridgeRequest& request) {
  if (request.length < kMinImageBytes) return failed();
  if (request.in_memory) {
    g_bridge_test_png_bytes = request.length;
    return ok(std::string(kInMemoryDropName));
  }
  if (!request.drop) return failed();  // the file could not be created, or no room
  // Drops received side by side each passed the first check; the one that took
  // the last of the room goes, and the files saved before it stay.
  if (!drop_keeps_disk_budget(request.drop->folder(), 0)) {
    request.drop.reset();  // its file goes before the answer does
    return failed();
  }
  auto path = std::move(*request.drop).finish(platform::current().clock->now_seconds());
  if (!path) return failed();
  put_on_clipboard(*path);
  return ok(std::move(*path));
}

}  // namespace

bool make_room_for_payload(BridgeRequest& request) {
  if (request.op == kBridgeOpSetClipboard && request.length > 0) {
    auto lease = bridge_payload_budget().reserve(request.length);
    if (!lease) return false;
    request.text_lease = std::move(*lease);
    // Left uninitialised: every byte is received before it is read.
    request.text = std::make_unique_for_overwrite<uint8_t[]>(request.length);
  }
  if (request.op == kBridgeOpDropImage && !request.in_memory && request.length >= kMinImageBytes) {
    // Refused before a byte is written; the payload is still received, then
    // answered as failed.
    std::string folder = kestrowin_drops_dir();
    if (drop_keeps_disk_budget(folder, request.length)) request.drop = IncomingDrop::create(folder);
  }
  return true;
}

bool needs_worker(const BridgeRequest& request) {
  if (request.in_memory) return false;
  switch (request.op) {
    case kBridgeOpSetClipboard:
    case kBridgeOpGetClipboard: return true;
    case kBridgeOpDropImage: return request.drop.has_value();
    default: return false;
  }
}

std::optional<BridgeResponse> carry_out(BridgeRequest request) {
  switch (request.op) {
    case kBridgeOpStatus: return host_status();
    case kBridgeOpSetClipboard: return set_clipboard(request);
    case kBridgeOpGetClipboard: return get_clipboard(request);
    case kBridgeOpDropImage: return drop_image(request);
    default: return failed();
  }
}

}  // namespace kw
