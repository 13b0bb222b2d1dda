// Which peer addresses a Host serves, by default and with the setting widening it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "host/peer_allow_list.h"
#include "host/receiver.h"
#include "sender/datagram.h"
#include "sim_fixture.h"

namespace kw {
namespace {

// Builds the IPv4 peer address the tests hand to the code. The port stays zero, and the result of
// inet_pton is not checked, so the text passed in must be a valid dotted address.
sockaddr_in peer(const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Each string in values may itself hold several entries, separated by commas or blanks. With
// rejected left null, a test judges only the resulting list.
PeerAllowList list_of(std::vector<std::string> values,
                      std::vector<std::string>* rejected = nullptr) {
  return PeerAllowList::with_setting(values, rejected);
}

TEST(PeerAllowList, DefaultRangesWideningAndReplacing) {
  struct Case {
    std::vector<std::string> setting;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {{""}, "127.0.0.1", true},         {{""}, "127.255.255.254", true},
      {{""}, "10.1.2.3", true},          {{""}, "172.16.0.1", true},
      {{""}, "172.31.255.255", true},    {{""}, "172.32.0.1", false},
      {{""}, "172.15.255.255", false},   {{""}, "192.168.1.20", true},
      {{""}, "192.169.0.1", false},      {{""}, "169.254.10.10", true},
      {{""}, "100.64.0.1", true},        {{""}, "100.127.255.255", true},   // Tailscale
      {{""}, "100.128.0.1", false},      {{""}, "100.63.255.255", false},
      {{""}, "8.8.8.8", false},          {{""}, "203.0.113.7", false},
      {{""}, "0.0.0.0", false},          {{""}, "255.255.255.255", false},
      {{"203.0.113.0/24"}, "203.0.113.7", true},
      {{"203.0.113.0/24"}, "203.0.114.7", false},
      {{"203.0.113.9"}, "203.0.113.9", true},  // a single address
      {{"203.0.113.9"}, "203.0.113.10", false},
      {{"198.51.100.0/24, 203.0.113.0/24"}, "203.0.113.1", true},
      {{"  198.51.100.0/24\t203.0.113.0/24 "}, "198.51.100.200", true},
      {{"0.0.0.0/0"}, "8.8.8.8", true},       // anywhere, as the user chose
      {{"203.0.113.77/24"}, "203.0.113.1", true},  // host bits are masked off
      {{"garbage, 203.0.113.0/24"}, "203.0.113.1", true},  // a bad entry spoils nothing
      {{"8.8.8.8/33"}, "8.8.8.8", false},     {{"8.8.8.8/"}, "8.8.8.8", false},
      {{"8.8.8.8/-1"}, "8.8.8.8", false},     {{"8.8.8/24"}, "8.8.8.8", false},
      {{"::/0"}, "8.8.8.8", false},
      // A list as the settings file keeps an unquoted comma line, one entry each.
      {{"203.0.113.0/24", "198.51.100.7"}, "198.51.100.7", true},
      {{"203.0.113.0/24", "198.51.100.7"}, "203.0.113.200", true},
      {{"203.0.113.0/24", "198.51.100.7 192.0.2.0/24"}, "192.0.2.9", true},
      // "only": the ranges given replace the default ones; loopback stays.
      {{"only 100.64.0.0/10"}, "100.100.1.2", true},
      {{"only 100.64.0.0/10"}, "192.168.1.20", false},
      {{"only 100.64.0.0/10"}, "10.1.2.3", false},
      {{"only 100.64.0.0/10"}, "127.0.0.1", true},
      {{"100.64.0.0/10", "only"}, "172.16.0.1", false},  // anywhere in the list
      {{"only"}, "192.168.1.20", false},
      {{"only"}, "127.0.0.1", true},
      {{"Only 100.64.0.0/10"}, "192.168.1.20", true},  // no keyword: reported, defaults stay
  };
  for (const auto& c : cases) {
    auto list = list_of(c.setting);
    std::string setting;
    // The brackets show in a failure message where one string of the setting ends and the next
    // begins, which matters for the rows with two strings.
    for (const auto& value : c.setting) setting += "[" + value + "]";
    EXPECT_EQ(list.allows(peer(c.address)), c.allowed) << setting << " " << c.address;
  }
}

TEST(PeerAllowList, EntriesThatAreNoRangeAreReported) {
  std::vector<std::string> rejected;
  list_of({"10.0.0.0/8, nonsense 1.2.3.4/40,203.0.113.0/24", "only", "x.y, 1.2.3.4"}, &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "1.2.3.4/40", "x.y"}));
}

TEST(PeerAllowList, OnlyIpv4PeersAreJudged) {
  // The address is loopback and the list below admits every IPv4 address, so the family is the one
  // thing left that can cause the refusal.
  sockaddr_in other = peer("127.0.0.1");
  other.sin_family = AF_INET6;
  EXPECT_FALSE(list_of({"0.0.0.0/0"}).allows(other));
}

class ReceiverPeersTest : public test::SimTest {
 protected:
  // Puts the default list back, so that a list widened by one test does not decide the next one.
  ~ReceiverPeersTest() override { set_host_allowed_peers(list_of({})); }
  // Sends one datagram through the receiver as if it came from the given address. Beyond the
  // header with its sequence number the datagram is zeros, and the result tells whether it was
  // accepted.
  bool receive(const char* from, uint32_t seq) {
    AudioDatagram d{};
    write_audio_header(d, seq);
    SenderHold first_sender;  // no other Sender holds the receiver
    return host_receive_datagram(first_sender, peer(from), d.data(), d.size(), 100, 0);
  }
};

TEST_F(ReceiverPeersTest, ARefusedSenderTouchesNothing) {
  set_host_allowed_peers(list_of({}));
  EXPECT_FALSE(receive("203.0.113.5", 7));
  {
    // The inner block gives the lock back before receive runs again further down.
    MutexLock lock(g_rx_lock);
    EXPECT_EQ(g_buffered, 0u);
    EXPECT_FALSE(g_has_rx_seq) << "its sequence number would judge the next sender's";
  }
  EXPECT_EQ(g_last_rx_packet, 0) << "it would count as audio arriving";

  // The refused datagram carried number 7 and this one carries 1. Had 7 been remembered, this
  // first accepted datagram would be measured against it.
  EXPECT_TRUE(receive("100.101.102.103", 1)) << "a Tailscale peer";
  // The same address that was refused above now passes, so the change of list alone makes the
  // difference.
  set_host_allowed_peers(list_of({"203.0.113.0/24"}));
  EXPECT_TRUE(receive("203.0.113.5", 2)) << "the user widened the list";
}

}  // namespace
}  // namespace kw
