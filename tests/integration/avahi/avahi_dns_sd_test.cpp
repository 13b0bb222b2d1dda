// The Avahi backend against two private Avahi daemons on three network namespaces
// sharing one link (scripts/testenv/avahi pair --third): this process speaks to
// daemon "a" (10.77.0.1) through its private bus; Avahi's own tools speak to
// daemon "b" (10.77.0.2), so what crosses is real mDNS between two daemons; and
// python3-zeroconf, a stack that shares no code with Avahi, runs in "c"
// (10.77.0.3), where no daemon holds the mDNS port (zeroconf_peer.py says why).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/avahi/avahi_dns_sd.h"

namespace {

using kw::platform::BrowseEvents;
using kw::platform::NetServiceRef;

constexpr const char* kType = "_kestrowin._udp.";
constexpr const char* kDomain = "local.";
const std::string kDirA = std::string(KW_AVAHI_TESTENV_DIR) + "/a";
const std::string kDirB = std::string(KW_AVAHI_TESTENV_DIR) + "/b";
constexpr const char* kAddressA = "10.77.0.1";
constexpr const char* kAddressC = "10.77.0.3";

// The other machines' DNS-SD stacks.
enum class Stack {
  Avahi,     // Avahi's tools through daemon "b"
  Zeroconf,  // python3-zeroconf in "c"
};
const char* stack_name(Stack stack) { return stack == Stack::Avahi ? "Avahi" : "Zeroconf"; }
void PrintTo(Stack stack, std::ostream* out) { *out << stack_name(stack); }

// Runs the event loop until ready() holds or the time-out passes; the last answer.
template <class P>
bool loop_until(P ready, int timeout_ms = 8000) {
  QElapsedTimer clock;
  clock.start();
  while (!ready() && clock.elapsed() < timeout_ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return ready();
}

void spin(int ms) {
  loop_until([] { return false; }, ms);
}

// Avahi's tools escape names in parsable output as \DDD (decimal) or \c.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(uint8_t(s[i + 1]))) {
      out += char(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The command that runs zeroconf_peer.py with these arguments in namespace "c".
QStringList zeroconf_peer(const QStringList& args) {
  std::ifstream holder(std::string(KW_AVAHI_TESTENV_DIR) + "/ns/c.pid");
  std::string pid;
  holder >> pid;
  return QStringList{"nsenter", "-t", QString::fromStdString(pid), "-n", "/usr/bin/python3",
                     KW_ZEROCONF_PEER} +
         args;
}

// An Avahi tool run against daemon "b", or a zeroconf peer; stopped when it goes
// out of scope.
class PeerTool {
 public:
  explicit PeerTool(const QStringList& args) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString("unix:path=" + kDirB + "/bus"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(args.front(), args.mid(1));
    EXPECT_TRUE(process_.waitForStarted());
  }
  ~PeerTool() { stop(); }
  // SIGTERM, which a zeroconf peer answers with its goodbye; whether it then
  // exited normally.
  bool stop() {
    if (process_.state() == QProcess::NotRunning) return false;
    process_.terminate();
    return process_.waitForFinished(5000) && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
  }
  QProcess& process() { return process_; }

 private:
  QProcess process_;
};

// What another machine sees: resolved ('=') and removed ('-') lines in
// avahi-browse's parsable form, from avahi-browse on "b" or zeroconf on "c".
class PeerBrowser {
 public:
  struct Sighting {
    char what;  // '=' resolved, '-' removed
    std::string name, address;
    int port = 0;
  };

  explicit PeerBrowser(Stack stack = Stack::Avahi)
      : tool_(stack == Stack::Avahi
                  ? QStringList{"avahi-browse", "-prk", "_kestrowin._udp"}
                  : zeroconf_peer({"browse", kAddressC, "_kestrowin._udp"})) {
    QObject::connect(&tool_.process(), &QProcess::readyReadStandardOutput, [this] { read(); });
  }

  bool saw(char what, const std::string& name, const std::string& address = "", int port = 0) {
    for (auto& s : sightings_)
      if (s.what == what && s.name == name && (address.empty() || s.address == address) &&
          (port == 0 || s.port == port))
        return true;
    return false;
  }
  void forget() { sightings_.clear(); }

 private:
  void read() {
    while (tool_.process().canReadLine()) {
      std::string line = tool_.process().readLine().trimmed().toStdString();
      std::vector<std::string> f;
      for (size_t start = 0;;) {
        size_t end = line.find(';', start);
        f.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (f.size() >= 9 && f[0] == "=")
        sightings_.push_back({'=', unescape(f[3]), f[7], std::stoi(f[8])});
      else if (f.size() >= 4 && f[0] == "-")
        sightings_.push_back({'-', unescape(f[3]), "", 0});
    }
  }

  PeerTool tool_;
  std::vector<Sighting> sightings_;
};

// "address:port" of a resolved service's one IPv4 socket address; what it holds
// otherwise, for the failure message.
std::string ipv4_endpoint(const NetServiceRef& service) {
  if (service->addresses.size() != 1) return std::to_string(service->addresses.size()) + " addresses";
  if (service->addresses[0].size() != sizeof(sockaddr_in)) return "not a sockaddr_in";
  sockaddr_in sin;
  std::memcpy(&sin, service->addresses[0].data(), sizeof sin);
  if (sin.sin_family != AF_INET) return "family " + std::to_string(sin.sin_family);
  char text[INET_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) + ":" +
         std::to_string(ntohs(sin.sin_port));
}

struct Event {
  bool found;
  NetServiceRef service;
  bool more_coming;
};

class AvahiDnsSdTest : public testing::Test {
 protected:
  void SetUp() override {
    dns_sd_ = kw::linux_platform::make_avahi_dns_sd();
    clock_.start();
  }

  std::unique_ptr<kw::platform::ServiceBrowser> browse(std::vector<Event>& events) {
    BrowseEvents handlers;
    handlers.found = [&events](NetServiceRef s, bool more) { events.push_back({true, s, more}); };
    handlers.removed = [&events](NetServiceRef s, bool more) {
      events.push_back({false, s, more});
    };
    return dns_sd_->browse(kType, kDomain, std::move(handlers));
  }

  static bool has(const std::vector<Event>& events, bool found, const std::string& name) {
    for (auto& e : events)
      if (e.found == found && e.service->name == name) return true;
    return false;
  }

  // Milliseconds since the last call (or the start of the test).
  qint64 lap() { return clock_.restart(); }

  std::unique_ptr<kw::platform::DnsSd> dns_sd_;
  QElapsedTimer clock_;
};

class PeerStackTest : public AvahiDnsSdTest, public testing::WithParamInterface<Stack> {};

TEST_P(PeerStackTest, PublicationIsSeenByAnotherStackAndWithdrawnOnDestruction) {
  PeerBrowser peer(GetParam());
  auto publication = dns_sd_->publish("Kestrowin Alpha", kType, kDomain, 41001);
  lap();
  ASSERT_TRUE(loop_until([&] { return peer.saw('=', "Kestrowin Alpha", kAddressA, 41001); }));
  std::printf("publish -> seen by the peer: %lld ms\n", lap());
  EXPECT_FALSE(peer.saw('-', "Kestrowin Alpha"));

  publication.reset();
  ASSERT_TRUE(loop_until([&] { return peer.saw('-', "Kestrowin Alpha"); }));
  std::printf("withdraw -> removal seen by the peer: %lld ms\n", lap());
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerStackTest, testing::Values(Stack::Avahi, Stack::Zeroconf),
                         [](const testing::TestParamInfo<Stack>& info) {
                           return std::string(stack_name(info.param));
                         });

TEST_F(AvahiDnsSdTest, IndependentStacksServiceIsFoundResolvedAndRemovedOnItsGoodbye) {
  std::vector<Event> events;
  auto browser = browse(events);
  spin(500);
  std::string seen;
  for (auto& e : events) seen += (e.found ? " +" : " -") + e.service->name;
  ASSERT_TRUE(events.empty()) << "the link holds nothing else; seen:" << seen;

  PeerTool peer(zeroconf_peer({"publish", kAddressC, "_kestrowin._udp", "Zeroconf Peer", "45001"}));
  lap();
  ASSERT_TRUE(loop_until([&] { return has(events, true, "Zeroconf Peer"); }));
  std::printf("zeroconf publishes -> found: %lld ms\n", lap());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].more_coming);
  NetServiceRef found = events[0].service;
  EXPECT_EQ(found->type, kType);
  EXPECT_EQ(found->domain, kDomain);

  int calls = 0;
  dns_sd_->resolve(found, 5.0, [&](NetServiceRef) { ++calls; });
  ASSERT_TRUE(loop_until([&] { return calls > 0; }));
  EXPECT_EQ(ipv4_endpoint(found), std::string(kAddressC) + ":45001");

  lap();
  EXPECT_TRUE(peer.stop()) << "the peer unregistered and exited";
  ASSERT_TRUE(loop_until([&] { return has(events, false, "Zeroconf Peer"); }));
  std::printf("zeroconf unregisters -> removal reported: %lld ms\n", lap());
  EXPECT_FALSE(events.back().more_coming);
  spin(300);
  EXPECT_EQ(events.size(), 2u);  // one found, one removed: no echo of either
  EXPECT_EQ(calls, 1);
}

TEST_F(AvahiDnsSdTest, PeerServicesAreFoundInOneBurstResolvedAndRemoved) {
  PeerTool one({"avahi-publish", "-s", "Peer One", "_kestrowin._udp", "42001"});
  PeerTool two({"avahi-publish", "-s", "Peer Two", "_kestrowin._udp", "42002"});
  spin(1500);  // both established on "b" before the browse starts, so they come together

  std::vector<Event> events;
  auto browser = browse(events);
  ASSERT_TRUE(loop_until([&] { return !events.empty() && !events.back().more_coming; }));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].more_coming);  // only the last of a burst says nothing more comes
  for (auto& e : events) {
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.service->type, kType);
    EXPECT_EQ(e.service->domain, kDomain);
  }
  ASSERT_TRUE(has(events, true, "Peer One"));
  ASSERT_TRUE(has(events, true, "Peer Two"));

  NetServiceRef target = events[0].service->name == "Peer Two" ? events[0].service
                                                                : events[1].service;
  int calls = 0;
  dns_sd_->resolve(target, 5.0, [&](NetServiceRef s) {
    ++calls;
    EXPECT_EQ(s, target);
  });
  ASSERT_TRUE(loop_until([&] { return calls > 0; }));
  EXPECT_EQ(ipv4_endpoint(target), "10.77.0.2:42002");

  lap();
  two.stop();
  ASSERT_TRUE(loop_until([&] { return has(events, false, "Peer Two"); }));
  std::printf("peer withdraws -> removal reported: %lld ms\n", lap());
  EXPECT_FALSE(events.back().more_coming);
  EXPECT_FALSE(has(events, false, "Peer One"));

  spin(300);
  EXPECT_EQ(calls, 1);  // once, though more answers may come
}

TEST_F(AvahiDnsSdTest, ResolveThatTimesOutCallsNothing) {
  auto missing = std::make_shared<kw::platform::NetService>(
      kw::platform::NetService{"Nobody Here", kType, kDomain, {}});
  bool called = false;
  dns_sd_->resolve(missing, 0.5, [&](NetServiceRef) { called = true; });
  spin(1500);
  EXPECT_FALSE(called);
  EXPECT_TRUE(missing->addresses.empty());
}

TEST_F(AvahiDnsSdTest, NameTakenOnTheOtherMachineIsRenamed) {
  PeerTool peer_service({"avahi-publish", "-s", "Clash Host", "_kestrowin._udp", "43001"});
  std::vector<Event> events;
  auto browser = browse(events);
  ASSERT_TRUE(loop_until([&] { return has(events, true, "Clash Host"); }));

  PeerBrowser peer;
  lap();
  auto publication = dns_sd_->publish("Clash Host", kType, kDomain, 43002);
  ASSERT_TRUE(loop_until([&] { return peer.saw('=', "Clash Host #2", "10.77.0.1", 43002); }));
  std::printf("collision -> renamed publication seen: %lld ms\n", lap());
  EXPECT_TRUE(peer.saw('=', "Clash Host", "10.77.0.2", 43001));  // the first keeps its name
  EXPECT_FALSE(peer.saw('=', "Clash Host", "10.77.0.1", 43002));
}

TEST_F(AvahiDnsSdTest, DaemonRestartPublishesAndBrowsesAgain) {
  PeerBrowser peer;
  PeerTool peer_service({"avahi-publish", "-s", "Steady Peer", "_kestrowin._udp", "44001"});
  std::vector<Event> events;
  auto browser = browse(events);
  auto publication = dns_sd_->publish("Restart Host", kType, kDomain, 44002);
  ASSERT_TRUE(loop_until([&] { return peer.saw('=', "Restart Host", "10.77.0.1", 44002); }));
  ASSERT_TRUE(loop_until([&] { return has(events, true, "Steady Peer"); }));

  std::string command = std::string("'") + KW_AVAHI_SCRIPT + "' restart-avahi '" +
                        KW_AVAHI_TESTENV_DIR + "/a' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  lap();
  peer.forget();
  events.clear();
  ASSERT_TRUE(loop_until([&] { return peer.saw('=', "Restart Host", "10.77.0.1", 44002); }));
  std::printf("daemon restarted -> published again: %lld ms\n", lap());
  // The lost daemon's services went away with it and came back with the new one.
  ASSERT_TRUE(loop_until([&] { return has(events, true, "Steady Peer"); }));
  EXPECT_TRUE(has(events, false, "Steady Peer"));
  EXPECT_FALSE(peer.saw('=', "Restart Host #2"));
}

class QtCore : public testing::Environment {
 public:
  void SetUp() override {
    // libdbus reads the system bus address once, at the first connection.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + kDirA + "/bus").c_str(), 1);
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[32] = "kestrowin_avahi_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new QtCore);
  return RUN_ALL_TESTS();
}
