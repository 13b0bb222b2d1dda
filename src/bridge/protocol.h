// The bridge wire format: one request and one response per TCP connection, each a
// 16-byte header (magic, op, status, two reserved bytes, big-endian payload length)
// followed by exactly that many payload bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/version.h"
#include "base/utf8.h"  // is_valid_utf8, for what the wire carries

namespace kw {

constexpr uint16_t kBridgePort = 18996;
constexpr uint16_t kBridgeLoopbackPort = 28996;

constexpr size_t kBridgeHeaderSize = 16;
constexpr std::array<uint8_t, 8> kBridgeMagic = {'2', '0', 'G', 'D', 'R', 'B', 'W', 'K'};
constexpr uint32_t kBridgeMaxPayload = 16'777'216;

constexpr uint8_t kBridgeOpStatus = 1;
constexpr uint8_t kBridgeOpSetClipboard = 2;
constexpr uint8_t kBridgeOpGetClipboard = 3;
constexpr uint8_t kBridgeOpDropImage = 4;

constexpr uint8_t kBridgeStatusFailed = 0;
constexpr uint8_t kBridgeStatusOk = 1;

constexpr std::string_view kBridgeVersion = kAppVersion;

using BridgeHeaderBytes = std::array<uint8_t, kBridgeHeaderSize>;

struct BridgeHeader {
  uint8_t op = 0;
  uint8_t status = 0;
  uint32_t length = 0;
};

BridgeHeaderBytes encode_bridge_header(uint8_t op, uint8_t status, uint32_t length);
// None when the magic differs or the length is over kBridgeMaxPayload.
std::optional<BridgeHeader> decode_bridge_header(const BridgeHeaderBytes& bytes);

// Receives until exactly count bytes are in buffer; false as soon as the peer
// closes or a receive fails (time-outs included). Interrupted calls are repeated.
bool read_full_bytes(int fd, void* buffer, size_t count);
// Sends all bytes under the same rule; never raises SIGPIPE.
bool write_full_bytes(int fd, const void* buffer, size_t count);

// Receive and send time-outs on a socket, in whole seconds.
bool set_socket_timeouts(int fd, int seconds);

}  // namespace kw
