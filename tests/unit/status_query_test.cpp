#include <gtest/gtest.h>

#include <string>

#include "bridge/status_query.h"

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.reply), c.owner) << c.reply.substr(0, 60);
}

}  // namespace
}  // namespace kw
