// The disk budget of image drops, on a small file system of the test's own: the
// test runs with KW_DROPS_FS naming an empty tmpfs (CMake mounts one in a mount
// namespace of the test's own), which holds the sim machine's desktop folder.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "bridge/drop_disk_budget.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "bridge_peers.h"
#include "eventually.h"
#include "platform/sim/sim_machine.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(DropReserve, ATenthOfTheDiskAtMostOneGibibyte) {
  struct Case {
    uint64_t total, available, incoming;
    bool fits;
  };
  const Case cases[] = {
      {100 * kMiB, 50 * kMiB, 40 * kMiB, true},          // leaves exactly a tenth
      {100 * kMiB, 50 * kMiB, 40 * kMiB + 1, false},     // one byte more
      {100 * kMiB, 9 * kMiB, 0, false},                  // already under the reserve
      {100 * kMiB, 10 * kMiB, 16 * kMiB, false},         // more than is free: no wrap
      {100 * kGiB, kGiB + 16 * kMiB, 16 * kMiB, true},   // 1 GiB on a large disk...
      {100 * kGiB, kGiB + 16 * kMiB, 16 * kMiB + 1, false},
      {5 * kGiB, 600 * kMiB, 88 * kMiB, true},           // ...a tenth on a smaller one
      {5 * kGiB, 600 * kMiB, 89 * kMiB, false},
      {0, 0, 0, true},                                   // a file system that says nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(leaves_drop_reserve({c.total, c.available}, c.incoming), c.fits)
        << c.total << " " << c.available << " " << c.incoming;
}

Bytes request(uint8_t op, const Bytes& payload) {
  auto header = encode_bridge_header(op, 0, uint32_t(payload.size()));
  Bytes all(header.size() + payload.size());
  std::copy(header.begin(), header.end(), all.begin());
  std::copy(payload.begin(), payload.end(), all.begin() + std::ptrdiff_t(header.size()));
  return all;
}

// A drop's bytes: a PNG signature, then filler.
Bytes drop_of(uint64_t size) {
  Bytes bytes(size, 'x');
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(signature), std::end(signature), bytes.begin());
  return bytes;
}

class DropsBudgetTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* fs_root = std::getenv("KW_DROPS_FS");
    if (!fs_root) GTEST_SKIP() << "KW_DROPS_FS names no file system of the test's own";
    desktop_ = fs::path(fs_root) / "Desktop";
    fs::create_directories(desktop_);
    machine_.workspace.desktop = desktop_.string();
    machine_.install();
    reset_bridge_test_state();
    pump_ = std::thread([this] {
      while (pumping_) machine_.dispatch.drain_for(10ms);
    });
    port_ = test::free_tcp_port();
    g_bridge_running = true;
    server_ = std::thread(host_bridge_tcp_thread, &port_);
    ASSERT_TRUE(test::eventually([&] { return exchange(request(kBridgeOpStatus, {})).has_value(); }));
  }
  void TearDown() override {
    g_bridge_running = false;
    if (server_.joinable()) server_.join();
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    platform::install({});
    std::error_code ignored;
    fs::remove_all(desktop_, ignored);
  }

  std::optional<test::Answer> exchange(const Bytes& bytes) {
    int fd = test::connect_from(htonl(INADDR_LOOPBACK), port_);
    if (fd < 0) return std::nullopt;
    std::optional<test::Answer> answer;
    if (test::send_all(fd, bytes.data(), bytes.size())) answer = test::read_answer(fd, 10s);
    close(fd);
    return answer;
  }
  DiskSpace space() const { return *disk_space_of(desktop_.string()); }
  fs::path drops() const { return desktop_ / "Kestrowin Drops"; }
  // Every file in the drops folder with its size, hidden ones included.
  std::map<std::string, uintmax_t> saved() const {
    std::map<std::string, uintmax_t> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(drops(), error))
      files[entry.path().filename().string()] = entry.file_size();
    return files;
  }

  sim::SimMachine machine_;
  fs::path desktop_;
  std::atomic<bool> pumping_{true};
  std::thread pump_;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST_F(DropsBudgetTest, DropsStopAtTheReserveAndNothingSavedIsDeleted) {
  const uint64_t reserve = drop_reserve(space().total);
  const Bytes big = drop_of(3 * kMiB);
  int accepted = 0;
  testing::internal::CaptureStderr();
  for (;;) {
    bool fits = leaves_drop_reserve(space(), big.size());
    auto answer = exchange(request(kBridgeOpDropImage, big));
    ASSERT_TRUE(answer) << "a refused drop is still answered";
    ASSERT_EQ(answer->status, fits ? kBridgeStatusOk : kBridgeStatusFailed)
        << "after " << accepted << " drops, " << space().available << " bytes free";
    if (!fits) break;
    ++accepted;
  }
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_GE(accepted, 5) << "a 32 MiB disk takes several 3 MiB drops";
  EXPECT_GE(space().available, reserve);
  EXPECT_NE(said.find("bridge drop refused"), std::string::npos) << said;

  auto files = saved();
  EXPECT_EQ(files.size(), size_t(accepted)) << "no temporary file is left, no drop deleted";
  for (const auto& [name, size] : files) EXPECT_EQ(size, big.size()) << name;

  // What still fits is still taken.
  const Bytes small = drop_of(64 * 1024);
  ASSERT_TRUE(leaves_drop_reserve(space(), small.size()));
  auto answer = exchange(request(kBridgeOpDropImage, small));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, kBridgeStatusOk);
  EXPECT_EQ(saved().size(), files.size() + 1);
}

// Two drops that each fit alone, sent side by side: the one that finishes second
// would pass the reserve, so it goes, and the first stays.
TEST_F(DropsBudgetTest, DropsReceivedTogetherAreJudgedAgainWhenComplete) {
  // Something else has taken most of the disk: 6 MiB above the reserve are left.
  const uint64_t reserve = drop_reserve(space().total);
  ASSERT_GT(space().available, reserve + 6 * kMiB);
  {
    std::ofstream filler(desktop_ / "filler", std::ios::binary);
    filler << std::string(space().available - reserve - 6 * kMiB, 'f');
  }
  DiskSpace now = space();
  const Bytes each = drop_of((now.available - reserve) * 2 / 3);
  ASSERT_TRUE(leaves_drop_reserve(now, each.size()));
  ASSERT_FALSE(leaves_drop_reserve(now, 2 * each.size()));

  Bytes all = request(kBridgeOpDropImage, each);
  const size_t header = kBridgeHeaderSize;
  int first = test::connect_from(htonl(INADDR_LOOPBACK), port_);
  int second = test::connect_from(htonl(INADDR_LOOPBACK), port_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both headers are judged before either payload takes any room.
  ASSERT_TRUE(test::send_all(first, all.data(), header));
  ASSERT_TRUE(test::send_all(second, all.data(), header));
  ASSERT_TRUE(test::eventually([&] {
    return saved().size() == 2;  // both temporary files exist
  }));
  ASSERT_TRUE(test::send_all(first, all.data() + header, all.size() - header));
  auto first_answer = test::read_answer(first, 10s);
  ASSERT_TRUE(test::send_all(second, all.data() + header, all.size() - header));
  auto second_answer = test::read_answer(second, 10s);
  close(first);
  close(second);

  ASSERT_TRUE(first_answer && second_answer);
  EXPECT_EQ(first_answer->status, kBridgeStatusOk);
  EXPECT_EQ(second_answer->status, kBridgeStatusFailed);
  auto files = saved();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, each.size());
  EXPECT_EQ(files.begin()->first, fs::path(first_answer->payload).filename().string());
  EXPECT_GE(space().available, reserve);
}

}  // namespace
}  // namespace kw
