#include "bridge/bridge_command.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/client.h"
#include "bridge/protocol.h"
#include "bridge/screenshots.h"

namespace kw {

namespace {

constexpr const char* kUsage =
    "usage: kestrowin --bridge HOST[:PORT] status | push-text [TEXT] | pull-text | drop FILE\n";

struct Target {
  sockaddr_in address{};
  uint16_t port = kBridgePort;
};

// "name", "1.2.3.4" or either with ":port"; the first IPv4 address the name has.
std::optional<Target> resolve(std::string host, std::FILE* err) {
  Target target;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    char* end = nullptr;
    long port = std::strtol(host.c_str() + colon + 1, &end, 10);
    if (colon + 1 == host.size() || *end != '\0' || port < 1 || port > 65535) {
      std::fprintf(err, "kestrowin: %s is no port\n", host.c_str() + colon + 1);
      return std::nullopt;
    }
    target.port = uint16_t(port);
    host.resize(colon);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0 || !found) {
    std::fprintf(err, "kestrowin: cannot find %s: %s\n", host.c_str(), gai_strerror(error));
    return std::nullopt;
  }
  target.address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  return target;
}

std::optional<std::vector<uint8_t>> read_all(std::FILE* in) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, in)) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > kBridgeMaxPayload) return std::nullopt;
  }
  return bytes;
}

// One exchange; the payload of a status-1 answer, else none with the reason told.
std::optional<std::vector<uint8_t>> exchange(const Target& to, uint8_t op,
                                             std::span<const uint8_t> payload, std::FILE* err) {
  uint8_t status = kBridgeStatusFailed;
  auto reply = bridge_exchange_with_addr(to.address, to.port, op, payload, &status);
  if (!reply) {
    std::fprintf(err, "kestrowin: no answer from the Host's bridge (port %u)\n",
                 unsigned(to.port));
    return std::nullopt;
  }
  if (status != kBridgeStatusOk) {
    std::fprintf(err, "kestrowin: the Host refused the request (status %u)\n", unsigned(status));
    return std::nullopt;
  }
  return reply;
}

void write_bytes(std::FILE* out, const std::vector<uint8_t>& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

}  // namespace

int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err) {
  if (argc < 2) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string_view verb = args[1];
  const bool with_arg = verb == "drop" || (verb == "push-text" && argc == 3);
  const bool known = verb == "status" || verb == "pull-text" || verb == "push-text" ||
                     verb == "drop";
  if (!known || argc != (with_arg ? 3 : 2)) {
    std::fputs(kUsage, err);
    return 2;
  }
  auto target = resolve(args[0], err);
  if (!target) return 1;

  if (verb == "status" || verb == "pull-text") {
    auto reply = exchange(*target, verb == "status" ? kBridgeOpStatus : kBridgeOpGetClipboard,
                          {}, err);
    if (!reply) return 1;
    if (verb == "pull-text" && !is_valid_utf8(*reply)) {
      std::fprintf(err, "kestrowin: the Host's clipboard holds no valid text\n");
      return 1;
    }
    write_bytes(out, *reply);
    if (verb == "status") std::fputc('\n', out);
    return 0;
  }

  std::vector<uint8_t> payload;
  if (verb == "push-text") {
    if (argc == 3) {
      payload.assign(args[2], args[2] + std::strlen(args[2]));
    } else if (auto text = read_all(in)) {
      payload = std::move(*text);
    } else {
      std::fprintf(err, "kestrowin: the text is larger than the bridge's 16 MiB\n");
      return 1;
    }
    return exchange(*target, kBridgeOpSetClipboard, payload, err) ? 0 : 1;
  }

  // drop: a regular file the bridge can carry, read without blocking on a pipe.
  struct stat st;
  if (stat(args[2], &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kBridgeMaxPayload) {
    std::fprintf(err, "kestrowin: %s is larger than the bridge's 16 MiB\n", args[2]);
    return 1;
  }
  auto image = read_screenshot(args[2]);
  if (!image) {
    std::fprintf(err, "kestrowin: cannot read %s as a regular file\n", args[2]);
    return 1;
  }
  auto path = exchange(*target, kBridgeOpDropImage, *image, err);
  if (!path) return 1;
  write_bytes(out, *path);
  std::fputc('\n', out);
  return 0;
}

}  // namespace kw
