#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "bridge/client.h"
#include "bridge/protocol.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using Bytes = std::vector<uint8_t>;

// A one-connection server that reads the request and then behaves as told.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> behaviour) {
    listener_ = test::listen_on_loopback(1, port);
    thread_ = std::thread([this, behaviour] {
      int fd = accept(listener_, nullptr, nullptr);
      BridgeHeaderBytes h;
      read_full_bytes(fd, h.data(), h.size());
      request_op = h[8];
      behaviour(fd);
      close(fd);
    });
  }
  ~FakeServer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port = 0;
  uint8_t request_op = 0;

 private:
  int listener_;
  std::thread thread_;
};

void send_response(int fd, uint8_t op, uint8_t status, uint32_t announced, const Bytes& payload,
                   bool bad_magic = false) {
  auto h = encode_bridge_header(op, status, announced);
  if (bad_magic) h[7] = 'X';
  write_full_bytes(fd, h.data(), h.size());
  write_full_bytes(fd, payload.data(), payload.size());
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
  Bytes got;
  FakeServer server([&](int fd) {
    got.resize(300);
    read_full_bytes(fd, got.data(), got.size());
    send_response(fd, 2, 1, 0, {});
  });
  uint8_t status = 0;
  Bytes payload(300, 0x41);
  EXPECT_TRUE(bridge_exchange_with_addr(test::loopback(), server.port, kBridgeOpSetClipboard,
                                        payload, &status));
  EXPECT_EQ(server.request_op, kBridgeOpSetClipboard);
  EXPECT_EQ(got, payload);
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
