/*
 * Runs one bridge request from the command line and turns its outcome into an exit status. The
 * shorter run_bridge_command only finds out whether the output is a terminal and calls the longer
 * one. That one checks the command line, resolves the host and then makes a single exchange for
 * the verb. The helpers return none after writing the reason to err, so their callers just return
 * 1; read_all is the exception and leaves the message to its caller. Results go to out alone,
 * which keeps them apart from the errors in a script.
 */
#include "bridge/bridge_command.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "base/peer_text.h"
#include "bridge/client.h"
#include "bridge/protocol.h"
#include "bridge/screenshots.h"

namespace kw {

namespace {

// Deeper status JSON is refused: writing it anew recurses once per level.
constexpr int kStatusJsonMaxDepth = 64;

constexpr const char* kUsage =
    "usage: kestrowin --bridge HOST[:PORT] status | push-text [TEXT] | pull-text | drop FILE\n";

// The port travels beside the address: resolve leaves sin_port at zero, and exchange passes port
// as an argument of its own.
struct Target {
  sockaddr_in address{};
  uint16_t port = kBridgePort;
};

// base/host_port.h's forms; the first IPv4 address the name has. A Host's bridge
// listens on IPv4 alone, so an IPv6 address is refused by name.
std::optional<Target> resolve(const std::string& text, const LocalNameLookup& local_lookup,
                              std::FILE* err) {
  Target target;
  std::string why;
  auto parsed = parse_host_port(text, &why);
  if (!parsed) {
    std::fprintf(err, "kestrowin: %s: %s\n", text.c_str(), why.c_str());
    return std::nullopt;
  }
  if (parsed->ipv6) {
    std::fprintf(err, "kestrowin: %s is an IPv6 address; a Host's bridge listens on IPv4\n",
                 parsed->host.c_str());
    return std::nullopt;
  }
  // Without a typed port the default from Target stands.
  if (parsed->port) target.port = *parsed->port;
  auto address = resolve_ipv4(parsed->host, local_lookup);
  if (!address) {
    std::fprintf(err, "kestrowin: cannot find %s\n", parsed->host.c_str());
    return std::nullopt;
  }
  target.address.sin_family = AF_INET;
  target.address.sin_addr = *address;
  return target;
}

// Empty input gives an empty vector, not none, so push-text still sends it and sets an empty text.
std::optional<std::vector<uint8_t>> read_all(std::FILE* in) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, in)) {
    bytes.insert(bytes.end(), chunk, chunk + n);
    // Checked after each chunk, so endless input is given up at most 64 KiB past the limit.
    // Exactly the limit still passes.
    if (bytes.size() > kBridgeMaxPayload) return std::nullopt;
  }
  return bytes;
}

// Why an exchange gave no reply, for the error stream.
void tell_failure(BridgeFailure why, const Target& to, uint8_t op, std::FILE* err) {
  // The same limits exchange used for this op, so the figures in the messages are the ones that
  // applied.
  const auto limits = bridge_exchange_limits(op);
  switch (why) {
    case BridgeFailure::Unreachable:
      std::fprintf(err, "kestrowin: no answer from the Host's bridge (port %u)\n",
                   unsigned(to.port));
      return;
    case BridgeFailure::TooSlow:
      // A deadline of zero has no figure to name, so the message does without one.
      if (limits.deadline.count() > 0)
        std::fprintf(err, "kestrowin: the Host's bridge did not answer within %lld ms\n",
                     static_cast<long long>(limits.deadline.count()));
      else
        std::fprintf(err, "kestrowin: the Host's bridge stalled or was too slow\n");
      return;
    case BridgeFailure::TooLarge:
      std::fprintf(err, "kestrowin: the Host's reply is larger than the %u bytes allowed\n",
                   unsigned(limits.max_reply));
      return;
    case BridgeFailure::Malformed:
      std::fprintf(err, "kestrowin: the Host's reply is no bridge response\n");
      return;
    case BridgeFailure::Closed:
    // Shares the message of a closed connection, so an exchange without a reply always gets a
    // reason printed.
    case BridgeFailure::None:
      std::fprintf(err, "kestrowin: the Host's bridge closed the connection before answering\n");
      return;
  }
}

// One exchange; the payload of a status-1 answer, else none with the reason told.
std::optional<std::vector<uint8_t>> exchange(const Target& to, uint8_t op,
                                             std::span<const uint8_t> payload, std::FILE* err) {
  auto result = bridge_exchange(to.address, to.port, op, payload, bridge_exchange_limits(op));
  if (!result.reply) {
    tell_failure(result.failure, to, op, err);
    return std::nullopt;
  }
  if (result.reply->status != kBridgeStatusOk) {
    std::fprintf(err, "kestrowin: the Host refused the request (status %u)\n",
                 unsigned(result.reply->status));
    return std::nullopt;
  }
  // Moved out, as a pulled clipboard can be large and result ends here.
  return std::move(result.reply->payload);
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void write_text(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

// The Host's status as JSON a terminal can show: parsed and written anew, so no
// raw byte of the reply passes, with DEL and C1 escaped too (the JSON writer
// escapes only C0, and some terminals act on C1).
std::optional<std::string> status_json(const std::vector<uint8_t>& reply, std::FILE* err) {
  using Json = nlohmann::ordered_json;  // keeps the Host's order of keys
  bool too_deep = false;
  auto depth_guard = [&](int depth, Json::parse_event_t, Json&) {
    // The flag stays set once any level is too deep. The callback returns true all the same,
    // because false would drop the value and let a shortened status pass as whole.
    too_deep = too_deep || depth > kStatusJsonMaxDepth;
    return true;
  };
  // The final false turns parse exceptions off; malformed input gives a discarded value, which
  // is_object() then refuses.
  auto status = Json::parse(reply.begin(), reply.end(), depth_guard, false);
  if (!status.is_object() || too_deep) {
    std::fprintf(err, "kestrowin: the Host's status is no JSON object\n");
    return std::nullopt;
  }
  return escaped_peer_text(status.dump(), PeerTextEscape::Json);
}

}  // namespace

int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err, const LocalNameLookup& local_lookup) {
  return run_bridge_command(argc, args, in, out, err, isatty(fileno(out)) == 1, local_lookup);
}

int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err, bool out_is_terminal, const LocalNameLookup& local_lookup) {
  if (argc < 2) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string_view verb = args[1];
  // drop always needs its file, while push-text may go without its text. "HOST drop" has argc 2
  // where 3 is needed and gets the usage; push-text with two words has argc 4 and is refused too,
  // so a text with spaces must be quoted.
  const bool with_arg = verb == "drop" || (verb == "push-text" && argc == 3);
  const bool known = verb == "status" || verb == "pull-text" || verb == "push-text" ||
                     verb == "drop";
  if (!known || argc != (with_arg ? 3 : 2)) {
    std::fputs(kUsage, err);
    return 2;
  }
  // Only a well-formed command gets this far, so a usage error never waits for a name lookup.
  auto target = resolve(args[0], local_lookup, err);
  if (!target) return 1;

  if (verb == "status") {
    auto reply = exchange(*target, kBridgeOpStatus, {}, err);
    // Both a failed exchange and an unusable status end as none, each with its reason already
    // told.
    auto json = reply ? status_json(*reply, err) : std::nullopt;
    if (!json) return 1;
    write_text(out, *json);
    std::fputc('\n', out);
    return 0;
  }

  if (verb == "pull-text") {
    auto reply = exchange(*target, kBridgeOpGetClipboard, {}, err);
    if (!reply) return 1;
    // Checked before anything is written, so a refused clipboard leaves out empty.
    if (!is_valid_utf8(*reply)) {
      std::fprintf(err, "kestrowin: the Host's clipboard holds no valid text\n");
      return 1;
    }
    // A pipe gets the clipboard byte for byte; a terminal must not run what it holds.
    write_text(out, out_is_terminal ? escaped_peer_text(as_text(*reply), PeerTextEscape::Terminal)
                                    : as_text(*reply));
    // No newline is added, unlike for status and drop, since it would change the pulled text.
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
  // Tells an oversized file apart from an unreadable one. If stat fails or the path is no regular
  // file, read_screenshot decides below.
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
  // The path is the Host's own text, so it is escaped even when out is a pipe.
  write_text(out, escaped_peer_text(as_text(*path), PeerTextEscape::Terminal));
  std::fputc('\n', out);
  return 0;
}

}  // namespace kw
