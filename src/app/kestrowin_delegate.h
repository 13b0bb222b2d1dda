// The one object that holds the program's state. Its methods are defined in the
// folders of the subsystems they belong to; all of them run on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol.h"
#include "platform/platform.h"
#include "sender/datagram.h"
#include "services/virtual_display.h"

namespace kw {

// Settings keys, one per setting.
constexpr std::string_view kSettingRole = "KestrowinRole";
constexpr std::string_view kSettingAutoSwitchHostInput = "AutoSwitchHostInput";
constexpr std::string_view kSettingPreventHostSleep = "PreventHostSleep";
constexpr std::string_view kSettingAutoSyncClipboard = "AutoSyncClipboard";
constexpr std::string_view kSettingSenderTriggerMode = "SenderTriggerMode";
constexpr std::string_view kSettingSenderMicGainPreset = "SenderMicGainPreset";
constexpr std::string_view kSettingSelectedInputMicUID = "SelectedInputMicUID";
constexpr std::string_view kSettingManualHostIP = "ManualHostIP";

constexpr int64_t kRoleSender = 0;
constexpr int64_t kRoleHost = 1;

using MenuItemRef = std::shared_ptr<platform::MenuItem>;
using MenuRef = std::shared_ptr<platform::Menu>;
using platform::MenuItem;

class KestrowinDelegate {
 public:
  // Start-up and termination (app/startup.cpp).
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  // Start-up without a desktop (app/headless_host.cpp): the Host role, stored, and
  // the virtual microphone made when it is missing.
  void launchHeadlessHost();
  // A Host nobody can click for makes the virtual microphone itself, once each time
  // a sound server answers (a user service may start before the sound server does).
  // Main thread, each second.
  void makeVirtualMicWhereNobodyCanClick();

  // Status menu and the Sender's trigger, mute and gain (menu/status_menu.cpp).
  void buildMenuBar();
  void setStatusSymbol(const std::string& symbol, const std::string& fallback,
                       const std::string& tooltip);
  void setTriggerAuto(MenuItem& sender);
  void setTriggerAlways(MenuItem& sender);
  void setTriggerPTT(MenuItem& sender);
  void saveTrigger();
  void toggleMute(MenuItem& sender);
  void rebuildMicGainSubmenu();
  void selectMicGainPreset(MenuItem& sender);

  // Login item (menu/login_item.cpp) and About (menu/about_dialog.cpp).
  std::string launchAgentPath();
  bool isLaunchAgentInstalled();
  void toggleLaunchAtLogin(MenuItem& sender);
  void showAboutDialog(MenuItem& sender);

  // Roles (app/roles.cpp), state (app/evaluate_state.cpp), tick (app/tick.cpp).
  void switchToSenderRole(MenuItem& sender);
  void switchToHostRole(MenuItem& sender);
  void setupWorkspaceNotifications();
  void applyRoleConfiguration();
  void recheckState();
  bool isRemoteViewerOpen();
  void evaluateState();
  void tickSecond();

  // Sender capture (sender/capture_queue.cpp) and its microphone (sender/input_mic_menu.cpp).
  void startSenderQueue();
  void stopSenderQueue();
  void syncMicGainGlobal();
  void rebuildInputMicsSubmenu();
  void pickInputMic(MenuItem& sender);
  void refreshMicsAction(MenuItem& sender);

  // Host (host/host_lifecycle.cpp, host/playback.cpp).
  void startHostReceiver();
  void stopHostReceiver();
  void switchHostInputTo(platform::AudioDeviceID virtual_mic);
  void restorePreviousHostInputIfNeeded();
  void toggleAutoSwitchHostInput(MenuItem& sender);
  void attachHostAudioQueueIfAvailable();
  void installVirtualMicDriver(MenuItem& sender);

  // Destination (discovery/destination.cpp) and choosing it (discovery/targets.cpp).
  void setDestinationIP(const std::string& address, const std::string& display);
  void startBonjourBrowse();
  void netServiceBrowserDidFindService(platform::NetServiceRef service, bool moreComing);
  void netServiceBrowserDidRemoveService(platform::NetServiceRef service, bool moreComing);
  void netServiceDidResolveAddress(const platform::NetServiceRef& service);
  void selectNetService(const platform::NetServiceRef& service);
  void pickDiscoveredHost(MenuItem& sender);
  void promptManualIP(MenuItem& sender);
  void rebuildTargetsSubmenu();

  // Bridge results and the clipboard push (bridge/clipboard_actions.cpp).
  // A result in the headline for 4 s and, unless told not to, as a notification.
  void showBridgeToast(const std::string& message, bool notify = true);
  void pushClipboardToRemote(MenuItem* sender);
  void pullClipboardFromRemote(MenuItem* sender);
  void pushScreenshotToRemote(MenuItem* sender);
  void openDropsFolder(MenuItem& sender);
  void toggleAutoSyncClipboard(MenuItem& sender);

  // Headless Host services: the keep-awake assertion (services/sleep_guard.cpp) and
  // the virtual display presets (services/virtual_display_menu.cpp).
  void syncHostSleepAssertion();
  void togglePreventHostSleep(MenuItem& sender);
  void selectVirtualDisplayPreset(MenuItem& sender);
  void rebuildVirtualDisplaySubmenu();

  // Menu references.
  std::unique_ptr<platform::StatusItem> statusItem;
  MenuItemRef headlineItem, watchdogAlertItem, meterItem, senderRoleItem, hostRoleItem,
      targetHostsMenuRoot;
  MenuRef targetHostsSubmenu;
  MenuItemRef inputMicMenuRoot;
  MenuRef inputMicSubmenu;
  MenuItemRef micGainMenuRoot;
  MenuRef micGainSubmenu;
  MenuItemRef vdisplayMenuRoot;
  MenuRef vdisplaySubmenu;
  MenuItemRef triggerAutoItem, triggerAlwaysItem, triggerPTTItem, muteItem, pushClipboardItem,
      pullClipboardItem, pushScreenshotItem, autoSyncClipboardItem, openDropsFolderItem,
      autoSwitchHostInputItem, preventHostSleepItem, installDriverItem, launchAtLoginItem;

  // State and settings.
  int64_t role = 0;
  int64_t triggerMode = 0;
  int64_t micGainPreset = 0;
  int64_t vdisplayPreset = 0;
  std::unique_ptr<platform::VirtualDisplay> activeVirtualDisplay;
  bool muted = false;
  bool autoSyncClipboard = false;
  int64_t lastSyncedPasteboardCount = 0;
  bool autoSwitchHostInput = false;
  bool preventHostSleep = false;
  uint32_t sleepAssertionID = 0;
  bool hasSleepAssertion = false;
  uint32_t savedPreviousHostInput = 0;
  bool hostInputCurrentlySwitched = false;
  bool virtualMicSetupRunning = false;
  bool virtualMicMadeForThisServer = false;  // set until the sound server is lost
  int64_t tickCounter = 0;
  int64_t consecutiveHostPromptHits = 0;
  // A status query to the Host is under way; the tick sends no other meanwhile, so
  // a late answer never overwrites a newer one and a silent Host piles up nothing.
  bool statusQueryInFlight = false;
  // Since when the status queries to the destination (address and port as sent)
  // have failed, from the start of the first failed one; none once it answers.
  std::optional<int64_t> hostUnansweredSince;
  uint64_t hostUnansweredDestination = 0;
  std::optional<std::string> remoteModalOwner;
  std::optional<std::string> bridgeToastText;
  int64_t bridgeToastUntil = 0;
  std::unique_ptr<platform::AudioQueue> senderQueue;
  std::unique_ptr<platform::AudioQueue> hostOutputQueue;
  std::unique_ptr<platform::ServicePublication> publishedService;
  std::unique_ptr<platform::ServiceBrowser> browser;
  std::vector<platform::NetServiceRef> discoveredServices;
  // Whether the targets submenu was last built with the DNS-SD daemon answering.
  bool dnsSdRunningShown = true;
  std::optional<std::string> selectedHostDisplay;
  std::optional<std::string> manualHostIP;
  std::optional<std::string> selectedInputMicUID;

  // The audio and bridge ports a Host listens on and a Sender's bridge requests go
  // to; tests choose free ones. The bridge thread reads hostBridgePort as it starts.
  uint16_t hostAudioPort = kAudioPort;
  uint16_t hostBridgePort = kBridgePort;

  // The application's main menu (Quit and the standard edit commands).
  MenuRef mainMenu;
};

}  // namespace kw
