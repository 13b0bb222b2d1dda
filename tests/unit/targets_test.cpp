/*
 * Plays the DNS-SD service for a Sender: the cases inject found, removed and resolved events, then
 * compare the submenu rows, the headline and the destination with what a user should get. Settings
 * go in before launch, events after it. An event that announces more to come leaves the rows as
 * they are, so a burst has to end with one that does not. Resolved services and a manual entry
 * compete for one destination, and the cases fix which of them wins. That destination lives
 * outside the delegate, hence the free functions that copy and reset it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "delegate_fixture.h"
#include "discovery/destination.h"

namespace kw {
namespace {

// Socket addresses as the DNS-SD service hands them over.
std::vector<uint8_t> ipv4_bytes(const char* dotted, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Network byte order, as in a real socket address. The destination never takes this port over:
  // the cases pass 5353 or 1 and still expect 18995.
  address.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &address.sin_addr);
  auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  // Copies the whole structure out before the local goes away; the vector's length is then
  // sizeof(sockaddr_in), as a receiver would expect it.
  return {bytes, bytes + sizeof address};
}

std::vector<uint8_t> ipv6_bytes(const char* text) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  return {bytes, bytes + sizeof address};
}

std::string destination_text() {
  auto copy = copy_destination();
  if (!copy.has_dest) return "none";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &copy.dest.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(copy.dest.sin_port));
}

class TargetsTest : public test::DelegateTest {
 protected:
  // Set in the constructor to be in place before a case calls launch. In this mode the cases
  // expect a streaming headline as soon as there is a destination.
  TargetsTest() { machine->settings.values["SenderTriggerMode"] = int64_t(1); }

  // Makes a new object on each call, so a repeated or removed service cannot be recognised by its
  // pointer, only by what it carries, such as the name.
  platform::NetServiceRef service(const std::string& name) {
    return std::make_shared<platform::NetService>(
        platform::NetService{name, "_kestrowin._udp.", "local.", {}});
  }
  void found(const std::string& name, bool more_coming = false) {
    machine->dns_sd.events.found(service(name), more_coming);
  }
  void removed(const std::string& name, bool more_coming = false) {
    machine->dns_sd.events.removed(service(name), more_coming);
  }
  // Answers the pending resolve of the named service with these addresses.
  void resolve(const std::string& name, std::vector<std::vector<uint8_t>> addresses) {
    auto& pending = machine->dns_sd.pending_resolves;
    // Takes the first entry with this name. A case that resolves a service thus also proves that
    // its resolve was started.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first->name != name) continue;
      // The entry leaves the list before its callback runs: a callback that started another
      // resolve would change the list under the iterator.
      auto [resolved, callback] = std::move(*it);
      pending.erase(it);
      resolved->addresses = std::move(addresses);
      callback(resolved);
      return;
    }
    // FAIL returns from this helper only; the calling case runs on with the failure recorded.
    FAIL() << "no resolve pending for " << name;
  }
  // The submenu as text: "[x] name", "[ ] name", "(disabled) title", "---".
  std::vector<std::string> targets() {
    std::vector<std::string> rows;
    // The order of the tests matters: a disabled row is shown as such whatever its action, and
    // only enabled Host rows get a tick box. The manual entry has another action and appears as
    // its bare title.
    for (const auto& item : delegate.targetHostsSubmenu->items()) {
      if (item->is_separator()) rows.push_back("---");
      else if (!item->enabled()) rows.push_back("(disabled) " + item->title());
      else if (item->action() == "pickDiscoveredHost:")
        rows.push_back((item->checked() ? "[x] " : "[ ] ") + item->title());
      else rows.push_back(item->title());
    }
    return rows;
  }
  // Looks the row up anew on each call, so cases need not hold an item across a rebuild. A
  // reference cannot be empty, so a missing title throws, which gtest reports as a failure.
  MenuItem& target_item(const std::string& title) {
    for (const auto& item : delegate.targetHostsSubmenu->items())
      if (item->title() == title) return *item;
    throw std::runtime_error("no item " + title);
  }
};

using Rows = std::vector<std::string>;

bool journal_has(const sim::Journal& journal, const std::string& entry) {
  auto entries = journal.entries();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST_F(TargetsTest, TheSenderBrowsesAndAnEmptyListShowsThreeRows) {
  launch(kRoleSender);
  EXPECT_TRUE(journal_has(machine->journal, "dnssd.browse _kestrowin._udp. local."));
  EXPECT_EQ(targets(), (Rows{"(disabled) Searching the Network for Kestrowin Hosts...", "---",
                             "Enter IP / Tailscale Hostname..."}));
}

// Without its daemon the search would never end: the list says why, and follows
// the daemon when it comes and goes.
TEST_F(TargetsTest, AnEmptyListSaysWhenTheSearchCannotRun) {
  // Down before launch, so the very first list has to give the reason. The later changes are
  // noticed by a tick, without any DNS-SD event.
  machine->dns_sd.running = false;
  launch(kRoleSender);
  EXPECT_EQ(targets()[0], "(disabled) Network Search Unavailable (Avahi Not Running)");
  machine->dns_sd.running = true;
  delegate.tickSecond();
  EXPECT_EQ(targets()[0], "(disabled) Searching the Network for Kestrowin Hosts...");
  machine->dns_sd.running = false;
  delegate.tickSecond();
  EXPECT_EQ(targets()[0], "(disabled) Network Search Unavailable (Avahi Not Running)");
  found("Studio", false);  // what was found stays listed
  EXPECT_EQ(targets()[0], "[ ] Studio");
}

TEST_F(TargetsTest, ABurstRebuildsOnceAfterItsLastMember) {
  launch(kRoleSender);
  found("Studio", true);
  found("Attic", true);
  EXPECT_EQ(targets()[0], "(disabled) Searching the Network for Kestrowin Hosts...")
      << "nothing is rebuilt while more results follow";
  found("Cellar", false);
  found("Studio", false);  // already listed: no duplicate, no second resolve
  EXPECT_EQ(targets(), (Rows{"[ ] Studio", "[ ] Attic", "[ ] Cellar", "---",
                             "Enter IP / Tailscale Hostname..."}));
  // Four found events but three different names. Nothing answers here, so each resolve that was
  // started is still pending and can be counted.
  EXPECT_EQ(machine->dns_sd.pending_resolves.size(), 3u);
}

TEST_F(TargetsTest, FirstResolvedHostWinsAndLaterOnesAreOnlyListed) {
  launch(kRoleSender);
  found("Studio", true);
  found("Attic");
  resolve("Attic", {ipv6_bytes("fe80::1"), ipv4_bytes("10.0.0.7", 5353), ipv4_bytes("10.0.0.8", 1)});
  resolve("Studio", {ipv4_bytes("10.0.0.9", 18995)});

  EXPECT_EQ(destination_text(), "10.0.0.7:18995") << "first IPv4 address, the audio port";
  EXPECT_EQ(delegate.selectedHostDisplay, "Attic");
  EXPECT_EQ(targets(), (Rows{"[ ] Studio", "[x] Attic", "---",
                             "Enter IP / Tailscale Hostname..."}));
  EXPECT_EQ(headline(), "48kHz Streaming -> Attic");

  // No resolve comes between this click and the check: the address Studio got earlier was kept
  // with it, though it was not chosen then.
  target_item("Studio").activate();  // picking replaces it
  EXPECT_EQ(destination_text(), "10.0.0.9:18995");
  EXPECT_EQ(targets()[0], "[x] Studio");
}

// Whoever answers on the local network names its service: the name is shown
// without control characters, while the service itself keeps its own.
TEST_F(TargetsTest, ServiceNamesAreShownWithoutControlCharacters) {
  // Each hex escape is ended by a character that is no hex digit (a bracket, a backslash or a
  // space); otherwise it would swallow the text after it.
  const std::string evil = "Evil\x1b]0;owned\x07\x1b]52;c;eA==\x07 Mac";
  launch(kRoleSender);
  found(evil, true);
  found("Studio");
  // Matched by the raw name, so this finds its entry only if the service kept its control
  // characters.
  resolve(evil, {ipv4_bytes("10.0.0.7", 1)});
  resolve("Studio", {ipv4_bytes("10.0.0.9", 1)});
  EXPECT_EQ(delegate.selectedHostDisplay, "Evil]0;owned]52;c;eA== Mac");
  EXPECT_EQ(targets(), (Rows{"[x] Evil]0;owned]52;c;eA== Mac", "[ ] Studio", "---",
                             "Enter IP / Tailscale Hostname..."}));
  EXPECT_EQ(headline(), "48kHz Streaming -> Evil]0;owned]52;c;eA== Mac");

  target_item("Studio").activate();
  target_item("Evil]0;owned]52;c;eA== Mac").activate();  // picked by its shown name
  EXPECT_EQ(destination_text(), "10.0.0.7:18995");
}

TEST_F(TargetsTest, HostsWithoutAnIPv4AddressCannotBeChosen) {
  launch(kRoleSender);
  found("Unresolved", true);
  found("Six");
  // Eight bytes are too few for a sockaddr_in, so the second entry checks that a short address is
  // passed over just like an IPv6 one.
  resolve("Six", {ipv6_bytes("fe80::1"), std::vector<uint8_t>(8, 0)});
  EXPECT_EQ(destination_text(), "none");

  for (const char* name : {"Unresolved", "Six"}) {
    target_item(name).activate();
    EXPECT_EQ(destination_text(), "none") << name;
    EXPECT_FALSE(delegate.selectedHostDisplay) << name;
  }
  EXPECT_EQ(targets(), (Rows{"[ ] Unresolved", "[ ] Six", "---",
                             "Enter IP / Tailscale Hostname..."}));
}

// The stored entry already gives a destination at launch, so Studio's answer comes too late to
// win: it is listed but not ticked.
TEST_F(TargetsTest, AStoredManualEntryIsNotReplacedByDiscovery) {
  machine->settings.values["ManualHostIP"] = std::string("127.0.0.1");
  launch(kRoleSender);
  found("Studio");
  resolve("Studio", {ipv4_bytes("10.0.0.9", 18995)});
  EXPECT_EQ(destination_text(), "127.0.0.1:18995");
  EXPECT_EQ(delegate.selectedHostDisplay, "Manual (127.0.0.1)");
  EXPECT_EQ(targets()[0], "[ ] Studio");
}

// Removal affects the list alone; an address already chosen outlives the announcement that
// supplied it.
TEST_F(TargetsTest, AHostThatGoesAwayLeavesTheListButStaysTheDestination) {
  launch(kRoleSender);
  found("Studio");
  resolve("Studio", {ipv4_bytes("10.0.0.9", 18995)});
  removed("Nobody");  // not listed: changes nothing
  removed("Studio");
  EXPECT_EQ(targets()[0], "(disabled) Searching the Network for Kestrowin Hosts...");
  EXPECT_EQ(destination_text(), "10.0.0.9:18995");
  EXPECT_EQ(delegate.selectedHostDisplay, "Studio");

  found("Studio");  // back again: listed and resolved anew
  // The first resolve was answered and left the list, so the one counted here is new: the removal
  // made the delegate forget the service. The row is ticked while that answer is still
  // outstanding.
  EXPECT_EQ(machine->dns_sd.pending_resolves.size(), 1u);
  EXPECT_EQ(targets()[0], "[x] Studio");
}

TEST_F(TargetsTest, ApplyingTheSenderRoleAgainStartsAFreshSearch) {
  launch(kRoleSender);
  found("Studio");
  // Drops what the launch wrote, so that the comparison below sees only the entries of the second
  // application.
  machine->journal.clear();
  delegate.senderRoleItem->activate();
  auto entries = machine->journal.entries();
  auto stop = std::find(entries.begin(), entries.end(), "dnssd.browse.stop");
  auto browse = std::find(entries.begin(), entries.end(), "dnssd.browse _kestrowin._udp. local.");
  // The old browse has to stop before the new one starts. std::find gives end() for a missing
  // entry, so a stop that never happened fails here too.
  EXPECT_LT(stop, browse);
  EXPECT_TRUE(delegate.discoveredServices.empty());
  EXPECT_EQ(targets()[0], "[ ] Studio") << "the old rows stay until the next rebuild";
}

// The manual entry alert: what the user answers, what is stored and where it goes.
TEST_F(TargetsTest, ManualEntry) {
  struct Case {
    const char* name;
    int button;
    const char* typed;
    std::optional<std::string> stored;  // ManualHostIP afterwards
    const char* destination;
    std::optional<std::string> display;
  };
  // What is stored and what can be reached are separate: "::1" is kept as the setting but gives no
  // IPv4 destination. An empty field stores nothing, while two spaces are trimmed and stored as an
  // empty string.
  const Case cases[] = {
      {"trimmed", platform::kAlertFirstButton, " \t192.168.1.20 \n", "192.168.1.20",
       "192.168.1.20:18995", "Manual (192.168.1.20)"},
      {"cancel", platform::kAlertFirstButton + 1, "10.1.1.1", std::nullopt, "none", std::nullopt},
      {"empty connect", platform::kAlertFirstButton, "", std::nullopt, "none", std::nullopt},
      {"ipv6 literal", platform::kAlertFirstButton, "::1", "::1", "none", std::nullopt},
      {"white space only", platform::kAlertFirstButton, "  ", "", "none", std::nullopt},
      // No mDNS module in the system resolver: the DNS-SD daemon finds it.
      {".local name", platform::kAlertFirstButton, "Studio-Host.local", "Studio-Host.local",
       "10.0.0.7:18995", "Manual (Studio-Host.local)"},
      {".local name nobody has", platform::kAlertFirstButton, "attic.local", "attic.local",
       "none", std::nullopt},
  };
  in_addr studio{};
  inet_pton(AF_INET, "10.0.0.7", &studio);
  // The one name the fake daemon knows, so attic.local finds nothing.
  machine->dns_sd.hosts["Studio-Host.local"] = studio;
  launch(kRoleSender);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Launch runs once for all cases, so the traces of the case before are cleared by hand: the
    // destination, the delegate's two fields, the setting and the recorded alerts.
    reset_destination();
    delegate.selectedHostDisplay.reset();
    delegate.manualHostIP.reset();
    machine->settings.values.erase("ManualHostIP");
    machine->ui.alerts_shown.clear();
    // Queued before the click, because the alert is shown and answered while activate runs.
    machine->ui.alert_answers.push_back({c.button, c.typed});
    target_item("Enter IP / Tailscale Hostname...").activate();

    ASSERT_EQ(machine->ui.alerts_shown.size(), 1u);
    const auto& alert = machine->ui.alerts_shown[0];
    EXPECT_EQ(alert.message, "Connect to Remote Host by IP or Hostname");
    EXPECT_EQ(alert.informative,
              "Enter your headless computer's local IP address, .local hostname, or Tailscale IP:");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Connect", "Cancel"}));
    ASSERT_TRUE(alert.text_field);
    EXPECT_TRUE(alert.text_field->placeholder.starts_with("e.g. "));
    EXPECT_NE(alert.text_field->placeholder.find(".local or 100.x.y.z"), std::string::npos);

    auto stored = machine->settings.values.find("ManualHostIP");
    // No value means that the key must be absent, which is not the same as an empty string stored
    // under it.
    if (c.stored) {
      ASSERT_NE(stored, machine->settings.values.end());
      EXPECT_EQ(std::get<std::string>(stored->second), *c.stored);
    } else {
      EXPECT_EQ(stored, machine->settings.values.end());
    }
    EXPECT_EQ(destination_text(), c.destination);
    EXPECT_EQ(delegate.selectedHostDisplay, c.display);
  }
}

TEST_F(TargetsTest, TheAlertShowsTheLastEntryAndAFailedLookupKeepsTheDestination) {
  machine->settings.values["ManualHostIP"] = std::string("127.0.0.1");
  launch(kRoleSender);
  // The .invalid domain is reserved for names that do not exist, so this lookup is meant to fail
  // on whatever network the test runs.
  machine->ui.alert_answers.push_back({platform::kAlertFirstButton, "no-such-host.invalid"});
  target_item("Enter IP / Tailscale Hostname...").activate();
  // The field was filled from the setting as it stood before the click, hence the old address here
  // although the setting now holds the new name.
  EXPECT_EQ(machine->ui.alerts_shown.at(0).text_field->text, "127.0.0.1");
  EXPECT_EQ(std::get<std::string>(machine->settings.values["ManualHostIP"]),
            "no-such-host.invalid");
  EXPECT_EQ(destination_text(), "127.0.0.1:18995");
  EXPECT_EQ(delegate.selectedHostDisplay, "Manual (127.0.0.1)");
}

}  // namespace
}  // namespace kw
