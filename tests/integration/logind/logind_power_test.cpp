// The logind backend against python3-dbusmock's logind template on a private
// system bus that each case starts itself (DBUS_SYSTEM_BUS_ADDRESS points at it;
// the machine's own bus is never touched). The template hands out the write end
// of a pipe as the inhibitor and lists the inhibitor until every copy of that end
// is closed, as logind does with its FIFO: an inhibitor that leaves the list was
// released by us, with no copy left open anywhere in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "platform/linux/logind/logind_power.h"

namespace kw::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kw::test::eventually;

constexpr auto kType = "PreventUserIdleSystemSleep";
constexpr auto kReason = "Kestrowin Host Keep-Awake (Prevent Headless Host Sleep)";
constexpr auto kLogind = "org.freedesktop.login1";
constexpr auto kPath = "/org/freedesktop/login1";
constexpr auto kManager = "org.freedesktop.login1.Manager";

// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so every case of a
// process uses one socket path (one per process, so cases run side by side).
const fs::path kDir = fs::path(KW_LOGIND_ENV_DIR) / std::to_string(getpid());
const std::string kAddress = "unix:path=" + (kDir / "bus").string();

struct Inhibitor {
  std::string what, who, why, mode;
  bool operator==(const Inhibitor&) const = default;
};
void PrintTo(const Inhibitor& i, std::ostream* out) {
  *out << "{" << i.what << ", " << i.who << ", \"" << i.why << "\", " << i.mode << "}";
}
Inhibitor ours(const std::string& why) { return {"sleep:idle", "Kestrowin", why, "block"}; }

// What logind would be on the private bus.
enum class Logind {
  NoBus,       // no bus at all: the socket path is dead
  Absent,      // a bus, no one owns org.freedesktop.login1
  Template,    // dbusmock's logind template
  Refusing,    // Inhibit answers AccessDenied, as logind does when polkit says no
  Unanswering  // Inhibit never answers in time
};

// A program this process starts, with this process's environment (its
// DBUS_SYSTEM_BUS_ADDRESS included); killed when the object goes or this process
// dies. posix_spawn, not QProcess: ThreadSanitizer (clang 14) fails a CHECK in
// the clone() that QProcess forks with.
class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private system bus and a mock logind, children of this process (they die
// with it).
class PrivateSystemBus {
 public:
  ~PrivateSystemBus() { stop(); }

  void start(Logind logind) {
    stop();
    if (logind == Logind::NoBus) return;
    fs::create_directories(kDir);
    {
      std::ofstream conf(kDir / "system.conf");
      conf << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << kAddress << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    }
    bus_ = Child({"dbus-daemon", "--config-file=" + (kDir / "system.conf").string(), "--nofork",
                  "--nopidfile"});
    ASSERT_TRUE(bus_.started());
    ASSERT_TRUE(eventually([&] { return observe([](QDBusConnection&) { return true; }); }, 10s))
        << "the private bus did not start";
    if (logind == Logind::Absent) return;

    if (logind == Logind::Template) {
      logind_ = Child({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"});
    } else {
      logind_ = Child({"/usr/bin/python3", "-m", "dbusmock", "--system", kLogind, kPath, kManager});
    }
    ASSERT_TRUE(logind_.started());
    ASSERT_TRUE(eventually([&] { return logind_present(); }, 10s)) << "no mock logind";
    if (logind == Logind::Refusing) {
      add_inhibit(
          "raise dbus.exceptions.DBusException('Access denied',"
          " name='org.freedesktop.DBus.Error.AccessDenied')");
    } else if (logind == Logind::Unanswering) {
      add_inhibit("time.sleep(30)");
    }
  }

  void stop() {
    logind_.stop();
    bus_.stop();
    fs::remove(kDir / "bus");
  }

  bool logind_present() {
    return observe([](QDBusConnection& bus) {
      return bus.interface() && bus.interface()->isServiceRegistered(kLogind).value();
    });
  }

  // The mock's inhibitors, or none when it cannot be asked.
  std::optional<std::vector<Inhibitor>> inhibitors() {
    std::optional<std::vector<Inhibitor>> out;
    observe([&](QDBusConnection& bus) {
      auto call = QDBusMessage::createMethodCall(kLogind, kPath, kManager, "ListInhibitors");
      QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
      if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != "a(ssssuu)")
        return false;
      std::vector<Inhibitor> list;
      const auto arg = reply.arguments().at(0).value<QDBusArgument>();
      arg.beginArray();
      while (!arg.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> what >> who >> why >> mode >> uid >> pid;
        arg.endStructure();
        list.push_back({what.toStdString(), who.toStdString(), why.toStdString(),
                        mode.toStdString()});
      }
      arg.endArray();
      out = list;
      return true;
    });
    return out;
  }

  // Whether the inhibitors become `expected` (in order of creation) in time.
  bool inhibitors_become(const std::vector<Inhibitor>& expected) {
    return eventually([&] { return inhibitors() == expected; }, 5s);
  }

 private:
  // Runs `ask` on a connection of its own to the private bus; false without one.
  template <class F>
  static bool observe(F ask) {
    static int serial = 0;
    QString name = QStringLiteral("kw-logind-test-%1").arg(++serial);
    bool answer = false;
    {
      auto bus = QDBusConnection::connectToBus(QString::fromStdString(kAddress), name);
      if (bus.isConnected()) answer = ask(bus);
    }
    QDBusConnection::disconnectFromBus(name);
    return answer;
  }

  void add_inhibit(const QString& code) {
    ASSERT_TRUE(observe([&](QDBusConnection& bus) {
      auto call = QDBusMessage::createMethodCall(kLogind, kPath, "org.freedesktop.DBus.Mock",
                                                 "AddMethod");
      call << QString(kManager) << QString("Inhibit") << QString("ssss") << QString("h") << code;
      return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }));
  }

  Child bus_;
  Child logind_;
};

class LogindPowerTest : public testing::Test {
 protected:
  ~LogindPowerTest() override {
    bus_.stop();
    fs::remove_all(kDir);
  }
  PrivateSystemBus bus_;
};

TEST_F(LogindPowerTest, AnAssertionIsASleepAndIdleInhibitorHeldUntilReleased) {
  bus_.start(Logind::Template);
  auto power = make_logind_power();
  // The reason reaches logind unchanged, whatever its characters.
  for (std::string reason : {kReason, "Studio Mini — “Keep-Awake” ✓ 'q' \\ ; $HOME"}) {
    SCOPED_TRACE(reason);
    auto id = power->create_assertion(kType, reason);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    EXPECT_TRUE(bus_.inhibitors_become({ours(reason)})) << testing::PrintToString(bus_.inhibitors());
    power->release_assertion(*id);
    EXPECT_TRUE(bus_.inhibitors_become({})) << testing::PrintToString(bus_.inhibitors());
  }
}

TEST_F(LogindPowerTest, EachAssertionIsAnInhibitorOfItsOwn) {
  bus_.start(Logind::Template);
  auto power = make_logind_power();
  auto first = power->create_assertion(kType, "first");
  auto second = power->create_assertion(kType, "second");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(bus_.inhibitors_become({ours("first"), ours("second")}));

  power->release_assertion(*first);
  EXPECT_TRUE(bus_.inhibitors_become({ours("second")}));
  // Ids not held (released, never given) change nothing.
  power->release_assertion(*first);
  power->release_assertion(*second + 1000);
  power->release_assertion(0);
  EXPECT_TRUE(bus_.inhibitors_become({ours("second")}));

  auto third = power->create_assertion(kType, "third");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  EXPECT_TRUE(bus_.inhibitors_become({ours("second"), ours("third")}));
  // What is still held goes with the backend.
  power.reset();
  EXPECT_TRUE(bus_.inhibitors_become({}));
}

// A program started while an assertion is held does not inherit the inhibitor,
// so releasing it lets the machine sleep however long that program runs.
TEST_F(LogindPowerTest, AChildProcessDoesNotKeepTheInhibitor) {
  bus_.start(Logind::Template);
  auto power = make_logind_power();
  auto id = power->create_assertion(kType, kReason);
  ASSERT_TRUE(id);
  Child child({"sleep", "30"});
  ASSERT_TRUE(child.started());
  power->release_assertion(*id);
  EXPECT_TRUE(bus_.inhibitors_become({})) << testing::PrintToString(bus_.inhibitors());
}

TEST_F(LogindPowerTest, OnlyTheIdleSleepTypeIsKnown) {
  bus_.start(Logind::Template);
  auto power = make_logind_power();
  for (std::string type : {"", "PreventSystemSleep", "PreventUserIdleDisplaySleep",
                           "NoIdleSleepAssertion", "preventuseridlesystemsleep",
                           "PreventUserIdleSystemSleep "}) {
    EXPECT_FALSE(power->create_assertion(type, kReason)) << type;
  }
  EXPECT_EQ(bus_.inhibitors(), std::vector<Inhibitor>{});
}

// Every way logind can be missing is a failure, never a hang of the main thread; a
// logind that does not answer is waited for (about 2 s), the others are not. The
// upper bound only tells a hang from a slow machine.
TEST_F(LogindPowerTest, WithoutAWorkingLogindAnAssertionFailsWithinTheTimeout) {
  constexpr auto kHang = 10000ms;
  struct Case {
    Logind logind;
    const char* what;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {Logind::NoBus, "no bus", 0ms},
      {Logind::Absent, "a bus without logind", 0ms},
      {Logind::Refusing, "logind refuses", 0ms},
      {Logind::Unanswering, "logind does not answer", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.start(c.logind);
    auto power = make_logind_power();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(power->create_assertion(kType, kReason));
    auto took = std::chrono::milliseconds(clock.elapsed());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, kHang);
  }
}

// The caller tries again at its next sync; the bus and logind may have come since
// (or come back, after the bus restarted).
TEST_F(LogindPowerTest, ALaterTryFindsTheBusThatCameSince) {
  auto power = make_logind_power();
  EXPECT_FALSE(power->create_assertion(kType, kReason));  // no bus
  bus_.start(Logind::Absent);
  EXPECT_FALSE(power->create_assertion(kType, kReason));
  bus_.start(Logind::Template);
  auto id = power->create_assertion(kType, kReason);
  ASSERT_TRUE(id);
  EXPECT_TRUE(bus_.inhibitors_become({ours(kReason)}));

  // A new bus and logind: the old connection is gone.
  bus_.start(Logind::Template);
  auto again = power->create_assertion(kType, kReason);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *id);
  EXPECT_TRUE(bus_.inhibitors_become({ours(kReason)}));
}

}  // namespace
}  // namespace kw::linux_platform

// Under ThreadSanitizer: QtDBus' connection thread hands data over through Qt's
// and libdbus' own locking, which is not instrumented; only races in code built
// here are reported. TSAN_OPTIONS from the environment still apply on top.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(kw::linux_platform::kAddress));
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
