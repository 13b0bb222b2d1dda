#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/client_limits.h"
#include "bridge/status_query.h"
#include "delegate_fixture.h"
#include "fake_bridge_server.h"

namespace kw {
namespace {

std::optional<std::string> parse(const std::string& text) {
  return prompt_from_status({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The Host's status reply as the Sender reads it: the prompt's owner, or none.
TEST(StatusReply, OwnerOnlyWhenTheAlertIsSetAndTheOwnerIsText) {
  struct Case {
    std::string reply;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {R"({"modalAlert":1,"modalOwner":"SecurityAgent","sleepGuard":true})", "SecurityAgent"},
      {R"({"modalAlert":true,"modalOwner":"polkit-agent"})", "polkit-agent"},
      {R"({"modalAlert":-0.5,"modalOwner":"x"})", "x"},
      {R"({"modalAlert":1,"modalOwner":""})", ""},
      {R"({"modalAlert":0,"modalOwner":"SecurityAgent"})", std::nullopt},
      {R"({"modalAlert":false,"modalOwner":"x"})", std::nullopt},
      {R"({"modalAlert":"1","modalOwner":"x"})", std::nullopt},
      {R"({"modalAlert":null,"modalOwner":"x"})", std::nullopt},
      {R"({"modalAlert":1,"modalOwner":5})", std::nullopt},
      {R"({"modalAlert":1})", std::nullopt},
      {R"({"modalOwner":"x"})", std::nullopt},
      {R"([{"modalAlert":1,"modalOwner":"x"}])", std::nullopt},
      {R"("modalAlert")", std::nullopt},
      {R"({"modalAlert":1,"modalOwner":"x")", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe{}", std::nullopt},
      // A hostile Host: deep nesting must be an answer, not a crash.
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
      {std::string(100000, '['), std::nullopt},
      // What a menu and a tooltip would show as it is: control characters go, and
      // the owner is cut as the Host cuts its own (127 bytes, between characters).
      {R"({"modalAlert":1,"modalOwner":"Key\u001b]0;owned\u0007chain\u001b]52;c;eA==\u0007"})",
       "Key]0;ownedchain]52;c;eA=="},
      {R"({"modalAlert":1,"modalOwner":"a\u009b2J\u007f\n\tb"})", "a2Jb"},
      {R"({"modalAlert":1,"modalOwner":")" + std::string(60000, 'x') + "\"}",
       std::string(127, 'x')},
      {R"({"modalAlert":1,"modalOwner":")" + std::string(125, 'x') + "é€\"}",
       std::string(125, 'x') + "é"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.reply), c.owner) << c.reply.substr(0, 60);
}

using namespace std::chrono_literals;

// The Sender asks a scripted Host for its status on every second tick; what the
// Host says reaches the menu's prompt row and the tooltip only as it may.
class StatusQueryTest : public test::DelegateTest {};

TEST_F(StatusQueryTest, HostileStatusRepliesReachTheMenuBounded) {
  auto status_reply = [](const std::string& owner) {
    nlohmann::json reply = {{"modalAlert", 1}, {"modalOwner", owner}};
    std::string text = reply.dump();
    return test::Bytes(text.begin(), text.end());
  };
  auto answers = [](test::Bytes reply) {
    return [reply](int fd) { test::send_response(fd, 1, 1, uint32_t(reply.size()), reply); };
  };
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  struct Case {
    const char* name;
    std::function<void(int)> host;
    std::optional<std::string> owner;  // what the menu shows after the prompt prefix
  };
  const Case cases[] = {
      {"plain", answers(status_reply("SecurityAgent")), "SecurityAgent"},
      {"OSC 0, OSC 52 and ESC", answers(status_reply("A\x1b]0;t\x07" "B\x1b]52;c;eA==\x07\x1b[2J")),
       "A]0;tB]52;c;eA==[2J"},
      {"two-byte characters past 127 bytes", answers(status_reply(accents)),
       accents.substr(0, 126)},
      // The measured case: 16 MB of owner once took the main thread and 240 MB.
      {"16 MB owner", answers(status_reply(std::string(16'000'000, 'A'))), std::nullopt},
      // Each byte well within any per-receive time-out, forever.
      {"reply drips a byte every 2.5 s",
       [&](int fd) { test::drip(fd, test::response_bytes(1, 1, status_reply("x")), 2500ms); },
       std::nullopt},
  };
  machine->settings.values["ManualHostIP"] = std::string("127.0.0.1");
  machine->settings.values["SenderTriggerMode"] = int64_t(0);
  launch(kRoleSender);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.remoteModalOwner = "stale";
    test::FakeServer host(c.host);
    delegate.hostBridgePort = host.port;
    auto start = std::chrono::steady_clock::now();
    delegate.tickSecond();
    delegate.tickSecond();
    ASSERT_EQ(machine->dispatch.drain_for(kBridgeExchangeDeadline + 2s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBridgeExchangeDeadline + 1s);
    EXPECT_EQ(delegate.remoteModalOwner, c.owner);
    EXPECT_EQ(delegate.watchdogAlertItem->hidden(), !c.owner);
    if (c.owner) {
      EXPECT_EQ(delegate.watchdogAlertItem->title(), "Host Waiting on Prompt: " + *c.owner);
      EXPECT_EQ(status().tooltip, "Host Waiting on Prompt: " + *c.owner);
    }
  }
}

}  // namespace
}  // namespace kw
