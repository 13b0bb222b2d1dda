// The bridge server against peers that stall, drip, hoard or never leave, on
// loopback in this process (the sim machine stands in for the desktop). Attackers
// come from addresses of their own in 127/8, at most 16 to an address, so the cap
// on connections per address is not what keeps them out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/protocol.h"
#include "bridge/server.h"
#include "bridge/server_limits.h"
#include "bridge_peers.h"
#include "eventually.h"
#include "sim_bridge_host.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using test::Answer;
using test::closed_by_server;
using test::connect_from;
using test::Peers;
using test::peer_address;
using test::read_answer;
using test::send_all;

using test::bridge_request;
using test::exchange_from;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KW_SANITIZED 1
#endif
#endif
#ifdef KW_SANITIZED
// The sanitizers' shadow memory and quarantine grow with what the program does,
// not with what it keeps: resident size says nothing about the server there.
constexpr bool kRssIsMeaningful = false;
#else
constexpr bool kRssIsMeaningful = true;
#endif

// Longer than a slow machine needs for a request that waits on nobody, shorter
// than any attacker's deadline (kBridgeHeaderDeadline, kBridgeStallLimit).
constexpr auto kAnswerBound = 3s;
static_assert(kAnswerBound < kBridgeHeaderDeadline && kAnswerBound < kBridgeStallLimit);
constexpr long kRssBudgetKiB = 256 * 1024;
constexpr size_t kUploadBytes = kBridgeMaxPayload;
const Bytes kSmallPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr uint8_t kGoodBlock = 0;  // the good client is 127.0.0.1

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Files in the folder, hidden temporary ones included.
size_t files_in(const fs::path& folder) {
  std::error_code error;
  auto it = fs::directory_iterator(folder, error);
  return error ? 0 : size_t(std::distance(it, fs::directory_iterator()));
}

class HostilePeersTest : public testing::Test {
 protected:
  void SetUp() override {
    // More than a thousand connections, with both of their ends in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    home_ =
        fs::temp_directory_path() / ("kw-hostile-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(drops());
    host_.emplace((home_ / "Desktop").string());
    port_ = host_->port();
    ASSERT_TRUE(test::eventually([&] { return good_status(1s).has_value(); }));
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(home_);
  }

  void stop_server() { host_->stop_server(); }

  std::optional<Answer> good_status(std::chrono::milliseconds bound) {
    return exchange_from(peer_address(kGoodBlock, 1), port_, bridge_request(kBridgeOpStatus, {}),
                         bound);
  }
  // A status request and a small drop, each answered correctly within the bound.
  void expect_good_requests_answered(const char* during) {
    auto status = good_status(kAnswerBound);
    ASSERT_TRUE(status) << during;
    EXPECT_EQ(status->status, kBridgeStatusOk) << during;
    EXPECT_NE(status->payload.find("\"version\""), std::string::npos) << during;
    auto drop = exchange_from(peer_address(kGoodBlock, 1), port_,
                              bridge_request(kBridgeOpDropImage, kSmallPng), kAnswerBound);
    ASSERT_TRUE(drop) << during;
    EXPECT_EQ(drop->status, kBridgeStatusOk) << during;
    EXPECT_EQ(std::ifstream(drop->payload, std::ios::binary | std::ios::ate).tellg(),
              std::streamoff(kSmallPng.size()))
        << during;
  }

  fs::path drops() const { return home_ / "Desktop" / "Kestrowin Drops"; }

  fs::path home_;
  std::optional<test::SimBridgeHost> host_;
  uint16_t port_ = 0;
};

// The attacks: each gets going, then a good client asks; the attackers must still
// be connected when the answer comes (it did not wait for their deadlines).
struct Attack {
  const char* id;
  const char* name;
  size_t connections;
  size_t kept;  // connections the server keeps; the rest it closes at once
  std::function<void(Peers&)> behave;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

const Bytes& upload() {
  static const Bytes bytes(kUploadBytes, 'x');  // valid UTF-8 text, and a drop's bytes
  return bytes;
}

class AttackTest : public HostilePeersTest, public testing::WithParamInterface<Attack> {};

TEST_P(AttackTest, GoodRequestsAreAnsweredAtOnceAndMemoryStaysBounded) {
  const Attack& attack = GetParam();
  upload();  // made before the baseline: it is the attackers' memory, not the server's
  long rss_before = rss_kib();
  Peers peers(port_, 10);
  ASSERT_TRUE(peers.connect(attack.connections));
  attack.behave(peers);
  long rss_growth = rss_kib() - rss_before;

  expect_good_requests_answered(attack.name);
  EXPECT_EQ(peers.closed(), attack.connections - attack.kept)
      << attack.name << ": the attackers are still connected";
  if (kRssIsMeaningful) {
    EXPECT_LT(rss_growth, kRssBudgetKiB) << attack.name;
  }

  peers.leave();
  EXPECT_TRUE(test::eventually([&] { return files_in(drops()) == 1; }))
      << attack.name << ": only the good drop stays; the cut ones leave no file";
}

// Texts are held in memory: the budget takes four of 16 MiB, the rest are closed.
constexpr size_t kTextsInBudget = kBridgePayloadMemoryBudget / kUploadBytes;

const Attack kAttacks[] = {
    {"Dripping", "64 clients dripping a byte every 2 s", 64, 64, [](Peers& p) { p.drip(2000ms); }},
    {"Stalled", "120 stalled connections", 120, 120,
     [](Peers& p) {
       auto header = encode_bridge_header(kBridgeOpStatus, 0, 0);
       p.send_each(header.data(), 5);
     }},
    {"HeldDrops", "64 drops of 16 MiB held at the last byte", 64, 64,
     [](Peers& p) { p.send_all_but_last_byte(kBridgeOpDropImage, upload()); }},
    {"HeldTexts", "64 texts of 16 MiB held at the last byte", 64, kTextsInBudget,
     [](Peers& p) { p.send_all_but_last_byte(kBridgeOpSetClipboard, upload()); }},
    {"Idle", "1,100 idle connections", 1100, 1100, [](Peers&) {}},
};

std::string attack_name(const testing::TestParamInfo<Attack>& info) { return info.param.id; }

INSTANTIATE_TEST_SUITE_P(Bridge, AttackTest, testing::ValuesIn(kAttacks), attack_name);

// Stopping does not wait for peers: a dripping client and a half-sent drop are
// let go within about a second, and the drop leaves no file.
TEST_F(HostilePeersTest, StoppingLetsEveryPeerGoAtOnce) {
  Peers dripper(port_, 20), dropper(port_, 21);
  ASSERT_TRUE(dripper.connect(1) && dropper.connect(1));
  dripper.drip(500ms);
  auto header = encode_bridge_header(kBridgeOpDropImage, 0, uint32_t(upload().size()));
  dropper.send_each(header.data(), header.size());
  dropper.send_each(upload().data(), 1 << 20);
  ASSERT_TRUE(test::eventually([&] { return files_in(drops()) == 1; }))
      << "the drop's temporary file";

  auto start = Clock::now();
  stop_server();
  EXPECT_LT(Clock::now() - start, 2s) << "the server thread ends";
  EXPECT_TRUE(closed_by_server(dripper.fd(0), 2000ms));
  EXPECT_TRUE(closed_by_server(dropper.fd(0), 2000ms));
  EXPECT_EQ(files_in(drops()), 0u);
}

TEST_F(HostilePeersTest, ConnectionsOverThePerAddressCapAreClosedAtOnce) {
  Peers full(port_, 30);  // 16 addresses' worth of connections in one block...
  ASSERT_TRUE(full.connect(test::kPeersPerAddress));
  std::vector<int> same;  // ...and the rest of the cap from one address
  for (size_t i = test::kPeersPerAddress; i < kBridgeMaxConnectionsPerPeer; ++i)
    same.push_back(connect_from(peer_address(30, 1), port_));
  int over = connect_from(peer_address(30, 1), port_);
  ASSERT_GE(over, 0) << "the kernel completes the handshake; the server closes it";
  EXPECT_TRUE(closed_by_server(over, 2000ms)) << "one past the cap";
  close(over);
  for (int fd : same) EXPECT_FALSE(closed_by_server(fd, 0ms)) << "within the cap";

  EXPECT_TRUE(
      exchange_from(peer_address(30, 2), port_, bridge_request(kBridgeOpStatus, {}), kAnswerBound))
      << "another address is served";
  close(same.back());
  same.pop_back();
  EXPECT_TRUE(test::eventually([&] {
    return exchange_from(peer_address(30, 1), port_, bridge_request(kBridgeOpStatus, {}),
                         kAnswerBound)
        .has_value();
  })) << "a closed connection makes room again";
  for (int fd : same) close(fd);
}

// Deadlines: the header within kBridgeHeaderDeadline of the accept, however it is
// spread; a payload at kBridgeMinBytesPerSecond on average once kBridgeStallLimit
// has passed, and never kBridgeStallLimit without a byte. The cases run at once.
TEST_F(HostilePeersTest, SlowPeersAreClosedAtTheirDeadlineAndFastEnoughOnesFinish) {
  using Window = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>;
  struct Case {
    const char* name;
    std::function<void(int fd)> send;
    std::optional<Window> closed_between;  // since the connect; none: answered
  };
  auto paced = [](int fd, const Bytes& bytes, size_t piece, std::chrono::milliseconds every) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!send_all(fd, bytes.data() + at, std::min(piece, bytes.size() - at))) return;
      std::this_thread::sleep_for(every);
    }
  };
  const Bytes drop = bridge_request(kBridgeOpDropImage, upload());
  const Bytes status = bridge_request(kBridgeOpStatus, {});
  const Case cases[] = {
      // 2.7 MiB/s: six seconds in all, past what a fixed 4 s limit would allow.
      {"a 16 MiB drop above the minimum rate", [&](int fd) { paced(fd, drop, 256 * 1024, 94ms); },
       std::nullopt},
      {"a header dripped a byte every 500 ms", [&](int fd) { paced(fd, status, 1, 500ms); },
       Window{3900ms, 7000ms}},
      // 8 KiB/s falls behind 64 KiB/s once 4 s plus an eighth of the time has passed.
      {"a drop at 8 KiB/s", [&](int fd) { paced(fd, drop, 1024, 125ms); }, Window{3900ms, 8000ms}},
      // 1 MiB buys 16 s at the minimum rate, but 4 s without a byte ends it anyway.
      {"a drop that stalls after 1 MiB", [&](int fd) { send_all(fd, drop.data(), 1 << 20); },
       Window{3900ms, 7000ms}},
  };
  std::mutex lock;
  std::vector<std::string> failures;
  auto fail = [&](const Case& c, const std::string& what) {
    std::lock_guard hold(lock);
    failures.push_back(std::string(c.name) + ": " + what);
  };
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const Case& c = cases[i];
      int fd = connect_from(peer_address(40, uint8_t(1 + i)), port_);
      auto start = Clock::now();
      std::thread sender([&] { c.send(fd); });
      if (c.closed_between) {
        bool closed = closed_by_server(fd, c.closed_between->second);
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!closed)
          fail(c, "still open after " + std::to_string(after.count()) + " ms");
        else if (after < c.closed_between->first)
          fail(c, "closed early, after " + std::to_string(after.count()) + " ms");
      } else {
        auto answer = read_answer(fd, 30s);
        if (!answer || answer->status != kBridgeStatusOk)
          fail(c, "not answered");
        else if (fs::file_size(answer->payload) != kUploadBytes)
          fail(c, "the file is not whole");
      }
      shutdown(fd, SHUT_RDWR);  // a sender still at it gives up
      sender.join();
      close(fd);
    });
  }
  for (auto& r : runs) r.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace kw
