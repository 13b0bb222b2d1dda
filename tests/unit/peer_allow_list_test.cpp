// Which peer addresses a Host serves, by default and with the setting widening it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "host/peer_allow_list.h"
#include "host/receiver.h"
#include "sender/datagram.h"
#include "sim_fixture.h"

namespace kw {
namespace {

sockaddr_in peer(const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(PeerAllowList, DefaultRangesAndWidening) {
  struct Case {
    const char* setting;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"", "127.0.0.1", true},         {"", "127.255.255.254", true},
      {"", "10.1.2.3", true},          {"", "172.16.0.1", true},
      {"", "172.31.255.255", true},    {"", "172.32.0.1", false},
      {"", "172.15.255.255", false},   {"", "192.168.1.20", true},
      {"", "192.169.0.1", false},      {"", "169.254.10.10", true},
      {"", "100.64.0.1", true},        {"", "100.127.255.255", true},   // Tailscale
      {"", "100.128.0.1", false},      {"", "100.63.255.255", false},
      {"", "8.8.8.8", false},          {"", "203.0.113.7", false},
      {"", "0.0.0.0", false},          {"", "255.255.255.255", false},
      {"203.0.113.0/24", "203.0.113.7", true},
      {"203.0.113.0/24", "203.0.114.7", false},
      {"203.0.113.9", "203.0.113.9", true},  // a single address
      {"203.0.113.9", "203.0.113.10", false},
      {"198.51.100.0/24, 203.0.113.0/24", "203.0.113.1", true},
      {"  198.51.100.0/24\t203.0.113.0/24 ", "198.51.100.200", true},
      {"0.0.0.0/0", "8.8.8.8", true},       // anywhere, as the user chose
      {"203.0.113.77/24", "203.0.113.1", true},  // host bits are masked off
      {"garbage, 203.0.113.0/24", "203.0.113.1", true},  // a bad entry spoils nothing
      {"8.8.8.8/33", "8.8.8.8", false},     {"8.8.8.8/", "8.8.8.8", false},
      {"8.8.8.8/-1", "8.8.8.8", false},     {"8.8.8/24", "8.8.8.8", false},
      {"::/0", "8.8.8.8", false},
  };
  for (const auto& c : cases) {
    auto list = PeerAllowList::with_setting(c.setting, nullptr);
    EXPECT_EQ(list.allows(peer(c.address)), c.allowed) << '"' << c.setting << "\" " << c.address;
  }
}

TEST(PeerAllowList, EntriesThatAreNoRangeAreReported) {
  std::vector<std::string> rejected;
  PeerAllowList::with_setting("10.0.0.0/8, nonsense 1.2.3.4/40,203.0.113.0/24", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "1.2.3.4/40"}));
}

TEST(PeerAllowList, OnlyIpv4PeersAreJudged) {
  sockaddr_in other = peer("127.0.0.1");
  other.sin_family = AF_INET6;
  EXPECT_FALSE(PeerAllowList::with_setting("0.0.0.0/0", nullptr).allows(other));
}

class ReceiverPeersTest : public test::SimTest {
 protected:
  ~ReceiverPeersTest() override { set_host_allowed_peers(PeerAllowList::with_setting("", nullptr)); }
  bool receive(const char* from, uint32_t seq) {
    AudioDatagram d{};
    write_audio_header(d, seq);
    return host_receive_datagram(peer(from), d.data(), d.size(), 100);
  }
};

TEST_F(ReceiverPeersTest, ARefusedSenderTouchesNothing) {
  set_host_allowed_peers(PeerAllowList::with_setting("", nullptr));
  EXPECT_FALSE(receive("203.0.113.5", 7));
  {
    MutexLock lock(g_rx_lock);
    EXPECT_EQ(g_buffered, 0u);
    EXPECT_FALSE(g_has_rx_seq) << "its sequence number would judge the next sender's";
  }
  EXPECT_EQ(g_last_rx_packet, 0) << "it would count as audio arriving";

  EXPECT_TRUE(receive("100.101.102.103", 1)) << "a Tailscale peer";
  set_host_allowed_peers(PeerAllowList::with_setting("203.0.113.0/24", nullptr));
  EXPECT_TRUE(receive("203.0.113.5", 2)) << "the user widened the list";
}

}  // namespace
}  // namespace kw
