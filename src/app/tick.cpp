/*
 * Once a second this refreshes the active role, then redraws the meter and re-evaluates the state
 * for either role. A Host looks for a prompt on even ticks and keeps its audio output attached. A
 * Sender follows the keys and the clipboard, and on even ticks queries the Host from a background
 * task. That task hands its answer back to the main thread, which alone changes the delegate's
 * members.
 */
#include "app/tick.h"

#include <algorithm>
#include <cmath>

#include "app/kestrowin_delegate.h"
#include "bridge/status_query.h"
#include "discovery/destination.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/capture_queue.h"
#include "services/host_status.h"
#include "services/watchdog.h"

namespace kw {

bool g_ptt_held = false;

// With 10 steps, a level of 0.34 gives 3 bars and 7 dots. The clamp keeps bars within kMeterSteps,
// so the unsigned subtraction cannot wrap.
std::string meter_text(std::string_view prefix, float level) {
  auto bars = size_t(std::round(std::clamp(level, 0.0f, 1.0f) * float(kMeterSteps)));
  std::string text(prefix);
  text.append(bars, '|');
  text.append(kMeterSteps - bars, '.');
  text += ']';
  return text;
}

// Expects valid UTF-8. A one-byte letter, a two-byte letter and a four-byte emoji count 1 + 1 + 2
// = 4 units.
size_t utf16_length(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continues a character
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

void KestrowinDelegate::tickSecond() {
  auto& p = platform::current();
  ++tickCounter;
  const bool every_second_tick = tickCounter % 2 == 0;
  float level = 0.0f;
  std::string_view prefix;

  if (role != kRoleSender) {
    if (every_second_tick) {
      auto label = scan_host_modal_prompt();
      bool hit = label && !label->empty();
      // One scan without a prompt resets the count, and the same pass then publishes an empty
      // owner.
      consecutiveHostPromptHits = hit ? consecutiveHostPromptHits + 1 : 0;
      std::optional<std::string> confirmed;
      if (hit && consecutiveHostPromptHits >= kPromptConfirmHits) confirmed = label;
      publish_host_modal_owner(confirmed.value_or(""));
      remoteModalOwner = confirmed;
    }
    makeVirtualMicWhereNobodyCanClick();
    attachHostAudioQueueIfAvailable();
    // Without arriving audio the level stays 0, so an old peak does not linger on the meter.
    if (audio_arriving(p.clock->now_seconds()))
      level = g_rx_peak.load(std::memory_order_relaxed) * kMeterGain;
    prefix = kHostMeterPrefix;
  } else {
    if (triggerMode == 2)
      g_ptt_held = (p.keys->current_flags() & platform::kModifierFlagAlternate) != 0;
    if (autoSyncClipboard && senderQueue) {
      int64_t count = p.pasteboard->change_count();
      if (count != lastSyncedPasteboardCount) {
        // Taken first: a copy that is skipped is not tried again.
        lastSyncedPasteboardCount = count;
        auto text = p.pasteboard->string();
        size_t units = text ? utf16_length(*text) : 0;
        // Empty or missing text has 0 units and is skipped, as is text over the limit.
        if (units >= 1 && units <= kAutoPushMaxUnits) pushClipboardToRemote(nullptr);
      }
    }
    if (every_second_tick && !statusQueryInFlight) {
      DestinationCopy to = copy_destination();
      if (to.has_dest) {
        statusQueryInFlight = true;
        uint16_t port = hostBridgePort;
        auto* dispatch = p.dispatch;
        const int64_t asked_at = p.clock->now_seconds();
        // The address is widened before the shift, or its upper 16 bits would be lost; the port
        // fills the low 16.
        const uint64_t asked = uint64_t(to.dest.sin_addr.s_addr) << 16 | port;
        dispatch->async_background(platform::QoS::Utility, [=, this] {
          auto answer = query_host_status(to.dest, port);
          dispatch->async_main([=, this, answer = std::move(answer)] {
            statusQueryInFlight = false;
            remoteModalOwner = answer.prompt;
            // Failures of queries begun at 10 and 12 keep 10 as the start; a failure at another
            // destination begun at 14 restarts it at 14.
            if (answer.answered) {
              hostUnansweredSince.reset();
            } else if (!hostUnansweredSince || hostUnansweredDestination != asked) {
              hostUnansweredSince = asked_at;
              hostUnansweredDestination = asked;
            }
            evaluateState();
          });
        });
      }
    }
    level = g_input_peak.load(std::memory_order_relaxed) * kMeterGain;
    prefix = kSenderMeterPrefix;
    // The DNS-SD daemon came or went: the search says so.
    if (p.dns_sd && p.dns_sd->daemon_running() != dnsSdRunningShown) rebuildTargetsSubmenu();
  }

  meterItem->set_title(meter_text(prefix, level));
  evaluateState();
}

}  // namespace kw
