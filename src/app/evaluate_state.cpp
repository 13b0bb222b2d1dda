/*
 * Works out the state of the Sender or the Host and acts on it in the same pass: it starts or
 * stops the Sender's queue, or moves the Host's default input. The conditions are tried in order
 * of priority, and the first that holds picks one StateLook, built by small functions that change
 * nothing themselves. The look is applied once at the end, except that an open bridge toast keeps
 * the headline. Starting, stopping and switching are requested again on each pass, not only on a
 * change, so those calls must bear repetition.
 */
#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "app/tick.h"
#include "discovery/destination.h"
#include "host/bind_failure.h"
#include "host/host_lifecycle.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/input_mics.h"

namespace kw {

namespace {

// What the status item and headline show in one state.
struct StateLook {
  std::string symbol;
  // "KW!" marks a state that needs the user, "KWx" muted, "KW?" no destination, "KW*" audio
  // flowing and "KW" ready.
  std::string fallback;
  std::string tooltip;
  std::string headline;
};

constexpr std::string_view kPromptSymbol = "exclamationmark.shield.fill";
constexpr std::string_view kPromptPrefix = "Host Waiting on Prompt: ";
constexpr std::string_view kNoDestinationName = text(Text::kNoDestinationName);
// Status queries failing this long mark a streaming Host as not answering.
constexpr int64_t kHostSilentSeconds = 5;
constexpr std::string_view kRecordingNotAllowed = "Allow Microphone in System Settings > Privacy";

StateLook permission_needed() {
  return {"exclamationmark.triangle.fill", "KW!", "Kestrowin - Allow Microphone Permission",
          std::string(kRecordingNotAllowed)};
}

StateLook muted_look() {
  return {"mic.slash.fill", "KWx", "Kestrowin - Microphone Muted",
          "Microphone Muted (Mic Closed)"};
}

StateLook searching() {
  return {"dot.radiowaves.left.and.right", "KW?", std::string(text(Text::kSearchingTooltip)),
          std::string(text(Text::kOpenHostMode))};
}

// A terminal has nothing to click: a Host started there makes the device itself.
StateLook driver_missing(bool offers_menu) {
  return {"exclamationmark.triangle.fill", "KW!", "Kestrowin - Click to Setup Virtual Mic Driver",
          offers_menu ? "Host Mode: Click '1-Click Setup Virtual Mic Driver'"
                      : "Host Mode: Virtual Mic Driver Missing (Made When a Sound Server Answers)"};
}

StateLook no_sound_server() {
  return {"exclamationmark.triangle.fill", "KW!", "Kestrowin - No Sound Server",
          "Host Mode: No Sound Server (Start PulseAudio or PipeWire)"};
}

StateLook port_taken(const std::string& port) {
  return {"exclamationmark.triangle.fill", "KW!", "Kestrowin - " + port + " Taken",
          "Host Mode: " + port + " Taken by Another Program"};
}

StateLook receiving() {
  return {"waveform.circle.fill", "KW*", "Kestrowin - Receiving Live 48kHz Mic Audio",
          "Host Mode: Receiving Live 48kHz Studio Voice"};
}

// Reachable by its address, but no Sender finds it by name.
StateLook host_unpublished(const std::string& daemon) {
  return {"mic.badge.plus", "KW", "Kestrowin - Host Companion Ready by Address Only",
          "Host Companion: Ready by Address Only (" + daemon + " Not Running)"};
}

StateLook host_ready(bool virtual_display) {
  return {"mic.badge.plus", "KW", std::string(text(Text::kHostReadyTooltip)),
          std::string(text(virtual_display ? Text::kHostDisplayHeadline : Text::kHostReadyHeadline))};
}

}  // namespace

void KestrowinDelegate::evaluateState() {
  auto& p = platform::current();
  // An unset owner and an empty one both mean that no prompt is waiting.
  const bool prompt = remoteModalOwner && !remoteModalOwner->empty();
  // Reads the clock at each call, so a toast can run out between the first use and the last; the
  // state's headline then replaces it in the same pass. The second equal to bridgeToastUntil still
  // counts as open.
  auto toast_open = [&] { return p.clock->now_seconds() <= bridgeToastUntil; };

  // A triggerMode other than 0, 1 or 2 leaves all three unchecked, and further down it never wants
  // streaming.
  triggerAutoItem->set_checked(triggerMode == 0);
  triggerAlwaysItem->set_checked(triggerMode == 1);
  triggerPTTItem->set_checked(triggerMode == 2);

  if (prompt) {
    watchdogAlertItem->set_hidden(false);
    watchdogAlertItem->set_title(std::string(kPromptPrefix) + *remoteModalOwner);
  } else {
    watchdogAlertItem->set_hidden(true);
  }
  if (bridgeToastText && !bridgeToastText->empty() && toast_open())
    headlineItem->set_title(*bridgeToastText);

  StateLook look;
  if (role != kRoleHost) {
    const std::string destination = selectedHostDisplay.value_or(std::string(kNoDestinationName));
    // A waiting prompt takes over the symbol and tooltip of the streaming and ready looks; their
    // fallback and headline stay, so the user still sees whether audio flows.
    auto prompt_or = [&](std::string symbol, std::string tooltip) {
      if (!prompt) return std::pair{std::move(symbol), std::move(tooltip)};
      return std::pair{std::string(kPromptSymbol), std::string(kPromptPrefix) + *remoteModalOwner};
    };
    // Permission comes before mute and trigger, so losing it stops the queue on the next pass
    // whatever the mode.
    if (p.mic_permission->status() != platform::MicAuthorization::Authorized) {
      stopSenderQueue();
      look = permission_needed();
    } else if (muted) {
      stopSenderQueue();
      look = muted_look();
    } else {
      // Mode 1 streams all the time, mode 0 while a remote viewer is open, mode 2 while g_ptt_held
      // is set.
      bool wanted = triggerMode == 1 ? true
                    : triggerMode == 0 ? isRemoteViewerOpen()
                    : triggerMode == 2 ? g_ptt_held
                                       : false;
      // Without a destination even mode 1 does not stream: the queue is stopped and the searching
      // look shown.
      if (wanted && g_tx_has_dest) {
        startSenderQueue();
        auto [symbol, tooltip] =
            prompt_or("waveform.circle.fill", "Kestrowin - 48kHz Streaming to " + destination);
        // Changes only the headline; the queue keeps running. With queries unanswered since second
        // 100, second 104 still looks normal and 105 adds the note.
        const bool silent_host =
            hostUnansweredSince &&
            p.clock->now_seconds() - *hostUnansweredSince >= kHostSilentSeconds;
        look = {symbol, "KW*", tooltip,
                "48kHz Streaming -> " + destination + (silent_host ? " (Host Not Answering)" : "")};
      } else {
        stopSenderQueue();
        if (g_tx_has_dest) {
          auto [symbol, tooltip] = prompt_or("mic.fill", "Kestrowin - Ready (" + destination + ")");
          look = {symbol, "KW", tooltip, "Ready -> " + destination + " (Mic + Clipboard Bridge)"};
        } else {
          look = searching();
        }
      }
    }
  } else {
    platform::AudioDeviceID virtual_mic = 0;
    bool present = find_device_by_name(kVirtualMicName, &virtual_mic, nullptr, true);
    installDriverItem->set_hidden(present);
    auto port_failure = host_port_failure();
    // A missing device outranks a port failure, and either one leaves the default input untouched.
    // Past both checks virtual_mic holds the device that was found.
    if (!present) {
      // No device list at all: the sound server itself is missing.
      look = p.audio->device_ids() ? driver_missing(p.ui->offers_menu()) : no_sound_server();
    } else if (port_failure) {
      look = port_taken(*port_failure);
    } else {
      ensure_blackhole_never_hijacks_speakers(virtual_mic);
      bool arriving = audio_arriving(p.clock->now_seconds());
      if (arriving && autoSwitchHostInput) {
        switchHostInputTo(virtual_mic);
      } else if (!arriving && hostInputCurrentlySwitched) {
        // Audio has stopped after a switch. With a physical microphone present the previous input
        // is restored; with none there is nothing to go back to, so only the flag is cleared. The
        // next pass without audio then reaches the branch below, which keeps the virtual
        // microphone as input if autoSwitchHostInput is on.
        if (!list_physical_input_mics().empty())
          restorePreviousHostInputIfNeeded();
        else
          hostInputCurrentlySwitched = false;
      } else if (autoSwitchHostInput && list_physical_input_mics().empty()) {
        // With no default input the value is 0, which normally differs from the virtual microphone
        // and so selects it. Comparing first avoids setting a default that is already right.
        auto current = p.audio->default_device(platform::DefaultDevice::Input).value_or(0);
        if (current != virtual_mic) set_default_input_device(virtual_mic);
      }
      // Arriving audio outranks a stopped discovery daemon, since a Sender that reaches the Host
      // by address needs no name. Without a dns_sd service there is no daemon to ask about, and
      // the Host shows as ready.
      if (arriving)
        look = receiving();
      else if (p.dns_sd && !p.dns_sd->daemon_running())
        look = host_unpublished(p.dns_sd->daemon_name());
      else
        look = host_ready(vdisplayPreset > 0);
    }
  }

  // Every branch above must have filled look, or the status item would get empty texts. Symbol and
  // tooltip change at once, while the headline waits for the toast to end.
  setStatusSymbol(look.symbol, look.fallback, look.tooltip);
  if (!toast_open()) headlineItem->set_title(look.headline);
}

}  // namespace kw
