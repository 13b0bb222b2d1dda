// The disk budget of image drops, on a small file system of the test's own: the
// test runs with KW_DROPS_FS naming an empty tmpfs (CMake mounts one in a mount
// namespace of the test's own), which holds the sim machine's desktop folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "bridge/drop_disk_budget.h"
#include "bridge/protocol.h"
#include "bridge_peers.h"
#include "eventually.h"
#include "sim_bridge_host.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::bridge_request;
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
    host_.emplace(desktop_.string());
    port_ = host_->port();
    ASSERT_TRUE(
        test::eventually([&] { return exchange(bridge_request(kBridgeOpStatus, {})).has_value(); }));
  }
  void TearDown() override {
    host_.reset();
    std::error_code ignored;
    fs::remove_all(desktop_, ignored);
  }

  std::optional<test::Answer> exchange(const Bytes& bytes) {
    return test::exchange_from(htonl(INADDR_LOOPBACK), port_, bytes, 10s);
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

  fs::path desktop_;
  std::optional<test::SimBridgeHost> host_;
  uint16_t port_ = 0;
};

TEST_F(DropsBudgetTest, DropsStopAtTheReserveAndNothingSavedIsDeleted) {
  const uint64_t reserve = drop_reserve(space().total);
  const Bytes big = drop_of(3 * kMiB);
  int accepted = 0;
  testing::internal::CaptureStderr();
  for (;;) {
    bool fits = leaves_drop_reserve(space(), big.size());
    auto answer = exchange(bridge_request(kBridgeOpDropImage, big));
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
  auto answer = exchange(bridge_request(kBridgeOpDropImage, small));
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

  Bytes all = bridge_request(kBridgeOpDropImage, each);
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
