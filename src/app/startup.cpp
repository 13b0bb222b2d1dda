/*
 * Brings the delegate from empty to running and takes it down again. Launch opens the sending
 * socket and loads the settings into members, then builds the status menu, applies the role and
 * starts the tick, each step using what the earlier ones set up. Termination stops both roles'
 * work before it closes the socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "app/kestrowin_delegate.h"
#include "sender/capture_queue.h"
#include "sender/input_mics.h"

namespace kw {

namespace {

constexpr double kTickSeconds = 1.0;

struct MainMenuEntry {
  const char* title;
  const char* action;  // nullptr: a separator
  const char* key;
};

constexpr MainMenuEntry kEditMenu[] = {
    {"Undo", "undo:", "z"},   {"Redo", "redo:", "Z"},   {nullptr, nullptr, nullptr},
    {"Cut", "cut:", "x"},     {"Copy", "copy:", "c"},   {"Paste", "paste:", "v"},
    {"Select All", "selectAll:", "a"},
};

// "MainMenu" with App (Quit) and the standard Edit commands, which go to whatever
// has the keyboard focus.
MenuRef build_main_menu() {
  auto main_menu = std::make_shared<platform::Menu>("MainMenu");
  auto app_menu = std::make_shared<platform::Menu>("App");
  app_menu->add_item("Quit", "terminate:",
                     [](platform::MenuItem&) { platform::current().ui->terminate(); }, "q");
  main_menu->add_item("App", "", nullptr, "")->set_submenu(app_menu);

  auto edit_menu = std::make_shared<platform::Menu>("Edit");
  for (const auto& entry : kEditMenu) {
    // The null title marks the separator. The other entries carry an action name but no handler,
    // unlike Quit.
    if (!entry.title)
      edit_menu->add_item(platform::MenuItem::separator());
    else
      edit_menu->add_item(entry.title, entry.action, nullptr, entry.key);
  }
  main_menu->add_item("Edit", "", nullptr, "")->set_submenu(edit_menu);
  return main_menu;
}

}  // namespace

void KestrowinDelegate::applicationDidFinishLaunching() {
  const auto& p = platform::current();
  // A write to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  mainMenu = build_main_menu();
  p.ui->set_main_menu(mainMenu);

  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes. A failed call leaves
  // -1, which termination does not close.
  g_tx_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  discoveredServices.clear();
  savedPreviousHostInput = 0;
  vdisplayPreset = 0;
  muted = false;
  // Whatever is on the pasteboard at launch counts as already synced, so the tick pushes only
  // later copies.
  lastSyncedPasteboardCount = p.pasteboard->change_count();

  auto& settings = *p.settings;
  // A stored role other than Sender or Host counts as none: half of the program
  // would treat it as one role and half as the other.
  auto stored_role = settings.integer(kSettingRole);
  if (stored_role == kRoleSender || stored_role == kRoleHost)
    role = *stored_role;
  else
    role = list_physical_input_mics().empty() ? kRoleHost : kRoleSender;
  // The defaults apply only where nothing is stored: a stored false stays false.
  autoSwitchHostInput = settings.boolean(kSettingAutoSwitchHostInput).value_or(true);
  preventHostSleep = settings.boolean(kSettingPreventHostSleep).value_or(true);
  autoSyncClipboard = settings.boolean(kSettingAutoSyncClipboard).value_or(false);
  triggerMode = settings.integer(kSettingSenderTriggerMode).value_or(0);
  micGainPreset = settings.integer(kSettingSenderMicGainPreset).value_or(0);
  syncMicGainGlobal();
  selectedInputMicUID = settings.text(kSettingSelectedInputMicUID);
  manualHostIP = settings.text(kSettingManualHostIP);

  if (manualHostIP && !manualHostIP->empty())
    setDestinationIP(*manualHostIP, "Manual (" + *manualHostIP + ")");

  // applyRoleConfiguration checks and hides menu items through their pointers, so the menu is
  // built first; the tick needs meterItem as well and starts last.
  buildMenuBar();
  setupWorkspaceNotifications();
  applyRoleConfiguration();
  p.dispatch->start_repeating_timer(kTickSeconds, [this] { tickSecond(); });
}

void KestrowinDelegate::applicationWillTerminate() {
  activeVirtualDisplay.reset();
  if (hasSleepAssertion) {
    platform::current().power->release_assertion(sleepAssertionID);
    hasSleepAssertion = false;
  }
  stopSenderQueue();
  stopHostReceiver();
  // The exchange takes the descriptor and leaves -1 in one atomic step, so a second call finds
  // nothing to close.
  int sock = g_tx_sock.exchange(-1);
  if (sock >= 0) close(sock);
}

}  // namespace kw
