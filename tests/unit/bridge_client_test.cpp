#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bridge/client.h"
#include "bridge/protocol.h"
#include "fake_bridge_server.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using test::Bytes;
using test::FakeServer;
using test::send_response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time for a loaded machine (a sanitizer build beside a parallel test run) to
// notice a limit has passed.
constexpr auto kMargin = 1s;

void wait_for_hangup(int fd) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, 10'000);
}

TEST(BridgeClient, FailedExchangesReturnNothingAndLeaveTheStatus) {
  const std::pair<const char*, std::function<void(int)>> cases[] = {
      {"closed without answer", [](int) {}},
      {"wrong magic", [](int fd) { send_response(fd, 1, 1, 0, {}, true); }},
      {"over-long length", [](int fd) { send_response(fd, 1, 1, kBridgeMaxPayload + 1, {}); }},
      {"short payload", [](int fd) { send_response(fd, 1, 1, 10, {1, 2, 3}); }},
      {"short header", [](int fd) { write_full_bytes(fd, "20GDRBWK", 8); }},
  };
  for (const auto& [name, behaviour] : cases) {
    FakeServer server(behaviour);
    uint8_t status = 7;
    auto result = bridge_exchange_with_addr(test::loopback(), server.port, kBridgeOpStatus, {},
                                            &status);
    EXPECT_FALSE(result.has_value()) << name;
    EXPECT_EQ(status, 7) << name;
  }
}

TEST(BridgeClient, NoServerIsAFailedExchange) {
  uint8_t status = 7;
  EXPECT_FALSE(bridge_exchange_with_addr(test::loopback(), test::free_tcp_port(),
                                         kBridgeOpStatus, {}, &status));
  EXPECT_EQ(status, 7);
}

TEST(BridgeClient, AnyCompleteResponseIsHandedBackWithItsStatus) {
  FakeServer server([](int fd) { send_response(fd, 42, 0, 3, {'a', 'b', 'c'}); });
  uint8_t status = 7;
  Bytes payload = {'x'};
  auto result =
      bridge_exchange_with_addr(test::loopback(9), server.port, kBridgeOpGetClipboard, payload,
                                &status);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(status, 0);  // stored as received, even with a mismatched op echo
}

TEST(BridgeClient, RequestCarriesOpAndBigEndianLength) {
  // The server reads as many bytes as the header announces.
  FakeServer server([](int fd) { send_response(fd, 2, 1, 0, {}); });
  uint8_t status = 0;
  Bytes payload(300, 0x41);
  EXPECT_TRUE(bridge_exchange_with_addr(test::loopback(), server.port, kBridgeOpSetClipboard,
                                        payload, &status));
  EXPECT_EQ(server.request_op, kBridgeOpSetClipboard);
  EXPECT_EQ(server.request_payload, payload);
  EXPECT_EQ(status, 1);
}

// The limits' rules, scaled down so the table takes seconds, not minutes: timed
// (status and text) and paced by rate (a drop). Every Host that keeps to them
// does so with seconds to spare, and every one that does not would hold the
// exchange for more than twice its bound.
TEST(BridgeClient, LimitsEndStalledAndDrippingHostsInTime) {
  constexpr BridgeExchangeLimits kTimed{.max_reply = 64, .deadline = 1000ms};
  // At least 200 bytes/s (5 ms a byte) once a second has passed.
  constexpr BridgeExchangeLimits kPaced{
      .max_reply = 64, .stall = 1000ms, .min_bytes_per_second = 200, .work = 2000ms};
  const Bytes reply = test::response_bytes(kBridgeOpStatus, 1, Bytes(40, 'r'));
  struct Case {
    const char* name;
    BridgeExchangeLimits limits;
    std::function<void(int)> host;  // none: the Host accepts nothing, so reads nothing
    Bytes request;
    BridgeFailure failure;
    std::chrono::milliseconds ends_within;
  };
  const Case cases[] = {
      {"timed, prompt reply", kTimed, [&](int fd) { test::send_all(fd, reply); }, {},
       BridgeFailure::None, 1000ms},
      {"timed, silent Host", kTimed, wait_for_hangup, {}, BridgeFailure::TooSlow, 1000ms},
      // Each byte comes long before any per-receive time-out would end the wait.
      {"timed, reply drips", kTimed, [&](int fd) { test::drip(fd, reply, 100ms); }, {},
       BridgeFailure::TooSlow, 1000ms},
      // The whole reply in about 0.1 s, long before the rate is judged.
      {"paced, reply at twice the minimum rate", kPaced,
       [&](int fd) { test::drip(fd, reply, 2ms); }, {}, BridgeFailure::None, 1000ms},
      {"paced, reply drips below the minimum rate", kPaced,
       [&](int fd) { test::drip(fd, reply, 100ms); }, {}, BridgeFailure::TooSlow, 1000ms},
      {"paced, reply stalls after its header", kPaced,
       [&](int fd) { test::drip(fd, Bytes(reply.begin(), reply.begin() + 17), 0ms);
                     wait_for_hangup(fd); }, {}, BridgeFailure::TooSlow, 1000ms},
      {"paced, Host works within its allowance", kPaced,
       [&](int fd) { std::this_thread::sleep_for(500ms); test::send_all(fd, reply); }, {},
       BridgeFailure::None, 500ms},
      {"paced, Host never answers", kPaced, wait_for_hangup, {}, BridgeFailure::TooSlow, 2000ms},
      // The upload fills the socket buffers, then stops moving.
      {"paced, Host stops reading the upload", kPaced, nullptr, Bytes(kBridgeMaxPayload, 'i'),
       BridgeFailure::TooSlow, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeServer> server;
    uint16_t port = 0;
    int listener = -1;
    if (c.host) {
      server.emplace(c.host);
      port = server->port;
    } else {
      listener = test::listen_on_loopback(1, port);
    }
    auto start = Clock::now();
    auto result = bridge_exchange(test::loopback(), port, kBridgeOpStatus, c.request, c.limits);
    auto took = Clock::now() - start;
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.reply.has_value(), c.failure == BridgeFailure::None);
    EXPECT_LT(took, c.ends_within + kMargin);
    if (listener >= 0) close(listener);
  }
}

// Each reply kind's bound is checked against the header: past it the exchange ends
// without waiting for (or keeping) a byte of the payload.
TEST(BridgeClient, EachReplyKindIsRefusedPastItsBound) {
  for (const auto& rule : kBridgeReplyRules) {
    for (uint32_t announced : {rule.limits.max_reply, rule.limits.max_reply + 1}) {
      SCOPED_TRACE(testing::Message() << "op " << int(rule.op) << ", " << announced << " bytes");
      const bool fits = announced == rule.limits.max_reply;
      FakeServer server([&](int fd) {
        if (fits) {
          send_response(fd, rule.op, 1, announced, Bytes(announced, 'p'));
        } else {
          send_response(fd, rule.op, 1, announced, {});
          wait_for_hangup(fd);
        }
      });
      auto start = Clock::now();
      auto result = bridge_exchange(test::loopback(), server.port, rule.op, {}, rule.limits);
      // A refusal comes with the header; waiting for the payload instead would
      // last until the stall limit or the deadline (4 s at the least). How long an
      // accepted 16 MiB reply takes says nothing here.
      if (!fits) {
        EXPECT_LT(Clock::now() - start, 2s);
      }
      if (fits) {
        ASSERT_TRUE(result.reply);
        EXPECT_EQ(result.reply->payload.size(), announced);
      } else {
        EXPECT_FALSE(result.reply);
        // Past the protocol's own bound the header itself is refused.
        EXPECT_EQ(result.failure, announced > kBridgeMaxPayload ? BridgeFailure::Malformed
                                                                : BridgeFailure::TooLarge);
      }
    }
  }
}

TEST(BridgeProtocol, HeaderLayout) {
  auto h = encode_bridge_header(4, 1, 0x01020304);
  const BridgeHeaderBytes expected = {0x32, 0x30, 0x47, 0x44, 0x52, 0x42, 0x57, 0x4B,
                                      4,    1,    0,    0,    1,    2,    3,    4};
  EXPECT_EQ(h, expected);
  EXPECT_TRUE(decode_bridge_header(encode_bridge_header(1, 0, kBridgeMaxPayload)));
  EXPECT_FALSE(decode_bridge_header(encode_bridge_header(1, 0, kBridgeMaxPayload + 1)));
}

}  // namespace
}  // namespace kw
