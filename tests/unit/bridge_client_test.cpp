#include <gtest/gtest.h>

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
