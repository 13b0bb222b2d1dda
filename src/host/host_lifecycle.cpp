/*
 * Brings the Host's receiver thread, bridge thread, publication and playback up and down, and
 * lends the default input to the virtual microphone. Starting settles the failure note and the
 * allowed peers before any thread runs. Stopping gives back the input, withdraws the publication
 * and detaches playback, then clears each thread's flag and joins it. The input switch is
 * remembered in two fields, the earlier device and whether a switch is in force, which restoring
 * clears.
 */
#include "base/ui_text.h"
#include "host/host_lifecycle.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "bridge/server.h"
#include "host/bind_failure.h"
#include "host/peer_allow_list.h"
#include "discovery/service_type.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/datagram.h"

namespace kw {

namespace {
constexpr std::string_view kFallbackComputerName = text(Text::kFallbackComputerName);
constexpr const char* kSetupFailedPrefix = "Virtual Mic Setup Failed: ";
}  // namespace

void KestrowinDelegate::startHostReceiver() {
  // Has to come before the threads start, or it could erase a failure they have just reported.
  reset_host_port_failure();
  // Read at each start: the threads below only read the list while they run.
  auto setting = platform::current().settings->text_list(kSettingAllowedPeers);
  std::vector<std::string> rejected;
  set_host_allowed_peers(
      PeerAllowList::with_setting(setting.value_or(std::vector<std::string>{}), &rejected));
  for (const auto& entry : rejected)
    std::fprintf(stderr, "kestrowin: %s: \"%s\" is no address range; left out\n",
                 std::string(kSettingAllowedPeers).c_str(), entry.c_str());
  // The flag keeps a repeated start from assigning to a thread that is still joinable, which would
  // terminate the program. It is set before the thread is created, so the thread cannot find it
  // still false.
  if (!g_rx_running) {
    g_rx_running = true;
    g_rx_tid = std::thread(host_udp_thread, hostAudioPort);
  }
  if (!g_bridge_running) {
    g_bridge_running = true;
    // The bridge port is passed by address and must outlive the thread, while the audio port above
    // is copied.
    g_bridge_tid = std::thread(host_bridge_tcp_thread, &hostBridgePort);
  }
  const auto& p = platform::current();
  std::string name = p.workspace->localized_computer_name().value_or(std::string(kFallbackComputerName));
  publishedService = p.dns_sd->publish(name, kServiceType, kServiceDomain, hostAudioPort);
  attachHostAudioQueueIfAvailable();
}

void KestrowinDelegate::stopHostReceiver() {
  restorePreviousHostInputIfNeeded();
  publishedService.reset();
  if (hostOutputQueue) {
    // The receiver thread is still running here, so the queue is withdrawn from shared use before
    // it is stopped and destroyed.
    set_playback_queue(nullptr);
    hostOutputQueue->stop();
    hostOutputQueue.reset();
  }
  if (g_rx_running) {
    g_rx_running = false;
    if (g_rx_tid.joinable()) g_rx_tid.join();
  }
  if (g_bridge_running) {
    g_bridge_running = false;
    if (g_bridge_tid.joinable()) g_bridge_tid.join();
  }
  g_rx_peak.store(0.0f, std::memory_order_relaxed);
}

void set_default_input_device(platform::AudioDeviceID device) {
  if (device != 0)
    platform::current().audio->set_default_device(platform::DefaultDevice::Input, device);
}

void KestrowinDelegate::switchHostInputTo(platform::AudioDeviceID virtual_mic) {
  auto& audio = *platform::current().audio;
  auto current = audio.default_device(platform::DefaultDevice::Input).value_or(0);
  // Keeps a second call from saving the virtual microphone as the device to restore. With input 40
  // and virtual microphone 73, the first call saves 40 and the next finds 73 and returns.
  if (current == virtual_mic) return;
  savedPreviousHostInput = current;
  set_default_input_device(virtual_mic);
  hostInputCurrentlySwitched = true;
}

void KestrowinDelegate::toggleAutoSwitchHostInput(MenuItem&) {
  autoSwitchHostInput = !autoSwitchHostInput;
  autoSwitchHostInputItem->set_checked(autoSwitchHostInput);
  platform::current().settings->set_boolean(kSettingAutoSwitchHostInput, autoSwitchHostInput);
  if (!autoSwitchHostInput && hostInputCurrentlySwitched) restorePreviousHostInputIfNeeded();
  evaluateState();
}

void KestrowinDelegate::installVirtualMicDriver(MenuItem&) {
  if (virtualMicSetupRunning) return;  // a second click while one runs changes nothing
  virtualMicSetupRunning = true;
  auto* setup = platform::current().virtual_mic_setup;
  auto* dispatch = platform::current().dispatch;
  dispatch->async_background(platform::QoS::UserInitiated, [this, setup, dispatch] {
    std::optional<std::string> failure = setup->install();
    // The outcome goes back to the main thread, where the click handler also reads
    // virtualMicSetupRunning, so that flag needs no lock.
    dispatch->async_main([this, failure = std::move(failure)] {
      virtualMicSetupRunning = false;
      // The user may have left the Host role meanwhile: no playback for a Sender.
      if (role == kRoleHost) attachHostAudioQueueIfAvailable();
      if (failure)
        showBridgeToast(kSetupFailedPrefix + *failure);
      else
        evaluateState();
    });
  });
}

void KestrowinDelegate::restorePreviousHostInputIfNeeded() {
  // A saved 0 means there was no default input to return to. Both fields are cleared either way,
  // so a repeated call does nothing.
  if (hostInputCurrentlySwitched && savedPreviousHostInput != 0)
    platform::current().audio->set_default_device(platform::DefaultDevice::Input,
                                                   savedPreviousHostInput);
  hostInputCurrentlySwitched = false;
  savedPreviousHostInput = 0;
}

}  // namespace kw
