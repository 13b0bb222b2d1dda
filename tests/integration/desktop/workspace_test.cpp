#include <gtest/gtest.h>

#include "platform/linux/qt/qt_workspace.h"

namespace kw::linux_platform {
namespace {

TEST(PrettyHostnameTest, ReadsTheShellQuotedValue) {
  struct Case {
    const char* machine_info;
    std::optional<std::string> name;
  };
  const Case kCases[] = {
      {"PRETTY_HOSTNAME=studio\n", "studio"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Kim's Laptop\"\nDEPLOYMENT=home\n", "Kim's Laptop"},
      {"PRETTY_HOSTNAME='Mac \"mini\"'", "Mac \"mini\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ now\"", "say \"hi\" \\ now"},
      {"  PRETTY_HOSTNAME=Desk\\ One  \r\n", "Desk One"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"unterminated\n", std::nullopt},
      {"PRETTY_HOSTNAME=trailing\\", std::nullopt},
      {"HOSTNAME=plain\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(pretty_hostname(c.machine_info), c.name) << c.machine_info;
}

TEST(DesktopWorkspaceTest, ExecutablePathIsThisProgram) {
  QtWorkspace workspace;
  EXPECT_TRUE(workspace.executable_path().ends_with("/kestrowin_desktop_tests"));
}

}  // namespace
}  // namespace kw::linux_platform
