#include <string>

#include "app/kestrowin_delegate.h"
#include "bridge/server.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/datagram.h"

namespace kw {

namespace {
constexpr const char* kServiceType = "_kestrowin._udp.";
constexpr const char* kServiceDomain = "local.";
constexpr const char* kFallbackComputerName = "Mac mini";
}  // namespace

void KestrowinDelegate::startHostReceiver() {
  if (!g_rx_running) {
    g_rx_running = true;
    g_rx_tid = std::thread(host_udp_thread, hostAudioPort);
  }
  if (!g_bridge_running) {
    g_bridge_running = true;
    g_bridge_tid = std::thread(host_bridge_tcp_thread, &hostBridgePort);
  }
  const auto& p = platform::current();
  if (p.dns_sd) {
    std::string name = p.workspace->localized_computer_name().value_or(kFallbackComputerName);
    publishedService = p.dns_sd->publish(name, kServiceType, kServiceDomain, hostAudioPort);
  }
  attachHostAudioQueueIfAvailable();
}

void KestrowinDelegate::stopHostReceiver() {
  restorePreviousHostInputIfNeeded();
  publishedService.reset();
  if (hostOutputQueue) {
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

void KestrowinDelegate::restorePreviousHostInputIfNeeded() {
  if (hostInputCurrentlySwitched && savedPreviousHostInput != 0)
    platform::current().audio->set_default_device(platform::DefaultDevice::Input,
                                                   savedPreviousHostInput);
  hostInputCurrentlySwitched = false;
  savedPreviousHostInput = 0;
}

}  // namespace kw
