// Choosing the Host: DNS-SD browsing, the targets submenu and the typed address.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/ui_text.h"
#include "app/kestrowin_delegate.h"
#include "base/peer_text.h"
#include "discovery/destination.h"
#include "discovery/service_type.h"

namespace kw {

namespace {

constexpr double kResolveTimeoutSeconds = 5.0;
constexpr const char* kManualEntryTitle = "Enter IP / Tailscale Hostname...";

// The first IPv4 socket address a service resolved to, in the order it gives them.
std::optional<in_addr> first_ipv4(const platform::NetService& service) {
  // An IPv6 address is longer than a sockaddr_in and so passes the size test; the family check is
  // what skips it. The bytes are copied out because a byte buffer need not be aligned for the
  // structure.
  for (const auto& bytes : service.addresses) {
    if (bytes.size() < sizeof(sockaddr_in)) continue;
    sockaddr_in address;
    std::memcpy(&address, bytes.data(), sizeof address);
    if (address.sin_family == AF_INET) return address.sin_addr;
  }
  return std::nullopt;
}

// A Host's name as its menu row and the headline show it: whoever answers on the
// local network picks it, control characters included.
std::string shown_name(const platform::NetService& service) {
  return displayable_peer_text(service.name, kServiceNameMaxBytes);
}

std::string trimmed(const std::string& text) {
  constexpr const char* kWhite = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kWhite);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

void KestrowinDelegate::startBonjourBrowse() {
  browser.reset();
  // Entries of an earlier search go with its browser, so the list holds just what the new search
  // reports.
  discoveredServices.clear();
  platform::BrowseEvents events;
  events.found = [this](platform::NetServiceRef service, bool more_coming) {
    netServiceBrowserDidFindService(std::move(service), more_coming);
  };
  events.removed = [this](platform::NetServiceRef service, bool more_coming) {
    netServiceBrowserDidRemoveService(std::move(service), more_coming);
  };
  browser = platform::current().dns_sd->browse(kServiceType, kServiceDomain, std::move(events));
}

void KestrowinDelegate::netServiceBrowserDidFindService(platform::NetServiceRef service,
                                                        bool more_coming) {
  // A service reported again is neither listed nor resolved a second time.
  bool listed = std::any_of(discoveredServices.begin(), discoveredServices.end(),
                            [&](const auto& each) { return each->same_service(*service); });
  if (!listed) {
    discoveredServices.push_back(service);
    platform::current().dns_sd->resolve(
        service, kResolveTimeoutSeconds,
        [this](platform::NetServiceRef resolved) { netServiceDidResolveAddress(resolved); });
  }
  // While more events of the same batch are due the submenu is left alone, so a burst of Hosts
  // costs one rebuild.
  if (!more_coming) rebuildTargetsSubmenu();
}

void KestrowinDelegate::netServiceBrowserDidRemoveService(platform::NetServiceRef service,
                                                          bool more_coming) {
  // Only the list shrinks: a destination already taken from this service stays set, and so does
  // its label.
  std::erase_if(discoveredServices,
                [&](const auto& each) { return each->same_service(*service); });
  if (!more_coming) rebuildTargetsSubmenu();
}

void KestrowinDelegate::netServiceDidResolveAddress(const platform::NetServiceRef& service) {
  // The first Host to resolve is chosen by itself when there is no destination yet; later ones
  // never displace a choice already made. The rebuild that follows serves the case where nothing
  // was selected.
  if (!g_tx_has_dest.load(std::memory_order_relaxed)) selectNetService(service);
  rebuildTargetsSubmenu();
}

void KestrowinDelegate::selectNetService(const platform::NetServiceRef& service) {
  // Without an IPv4 address, as when a row is picked before its service has resolved, the
  // destination and the label stay as they were; they change together or not at all.
  if (auto address = first_ipv4(*service)) {
    set_destination_address(*address);
    selectedHostDisplay = shown_name(*service);
  }
  rebuildTargetsSubmenu();
  evaluateState();
}

void KestrowinDelegate::pickDiscoveredHost(MenuItem& sender) {
  // The pointer form of any_cast gives null instead of throwing when the item carries no service,
  // so such an item is ignored.
  if (auto* service = std::any_cast<platform::NetServiceRef>(&sender.represented_object()))
    selectNetService(*service);
}

void KestrowinDelegate::promptManualIP(MenuItem&) {
  auto& ui = *platform::current().ui;
  ui.activate_ignoring_other_apps();
  platform::Alert alert;
  alert.message = text(Text::kConnectTitle);
  alert.informative = text(Text::kConnectPrompt);
  alert.buttons = {"Connect", "Cancel"};
  alert.text_field = platform::AlertTextField{manualHostIP.value_or(""),
                                              std::string(text(Text::kConnectPlaceholder)),
                                              270, 24};
  auto answer = ui.run_alert(alert);
  if (answer.button != platform::kAlertFirstButton || answer.field_text.empty()) return;

  manualHostIP = trimmed(answer.field_text);
  // Stored before the lookup, so a name that does not resolve now is still offered in the field
  // next time. In that case setDestinationIP changes nothing and the old destination remains.
  platform::current().settings->set_text(kSettingManualHostIP, *manualHostIP);
  setDestinationIP(*manualHostIP, "Manual (" + *manualHostIP + ")");
  rebuildTargetsSubmenu();
  evaluateState();
}

void KestrowinDelegate::rebuildTargetsSubmenu() {
  targetHostsSubmenu->remove_all_items();
  auto* dns_sd = platform::current().dns_sd;
  // Records the daemon state this menu was built with. Having no DNS-SD service at all counts as
  // running, which also keeps the title below from calling daemon_name() through a null pointer.
  dnsSdRunningShown = !dns_sd || dns_sd->daemon_running();
  if (discoveredServices.empty()) {
    // Without its daemon the search would never end: say why instead.
    std::string title = dnsSdRunningShown ? std::string(text(Text::kSearchingHosts))
                                          : "Network Search Unavailable (" +
                                                dns_sd->daemon_name() + " Not Running)";
    targetHostsSubmenu->add_item(title, "", nullptr, "")->set_enabled(false);
  }
  for (const auto& service : discoveredServices) {
    std::string name = shown_name(*service);
    auto item = targetHostsSubmenu->add_item(
        name, "pickDiscoveredHost:",
        [this](MenuItem& sender) { pickDiscoveredHost(sender); }, "");
    // The row carries its service, which pickDiscoveredHost takes out again, so a pick does not
    // depend on the row's position in a list that may have changed.
    item->set_represented_object(service);
    // selectNetService stores the label made by the same shown_name; comparing with the raw
    // service name would miss one that was cut or had control characters.
    item->set_checked(selectedHostDisplay == name);
  }
  targetHostsSubmenu->add_item(MenuItem::separator());
  targetHostsSubmenu->add_item(kManualEntryTitle, "promptManualIP:",
                               [this](MenuItem& sender) { promptManualIP(sender); }, "");
}

}  // namespace kw
