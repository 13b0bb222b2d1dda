// The name a window's owner goes by, on trees laid out in a scratch folder.
#include <gtest/gtest.h>

#include "fake_proc_tree.h"
#include "platform/linux/proc/proc_process_name.h"

namespace kw::linux_platform {
namespace {

using testing::fake_process;
using testing::FakeProcTree;

// Each word gets a NUL of its own, the last one too, as the kernel lays out cmdline: {"x",
// "--flag"} becomes nine bytes.
std::string argv(std::initializer_list<std::string_view> words) {
  std::string text;
  // The terminator is added as a char, because the literal "\0" would count as an empty string and
  // append nothing.
  for (auto word : words) (text += word) += '\0';
  return text;
}

TEST(ProcProcessName, ExecutableElseArgvZeroNeverComm) {
  struct Case {
    const char* what;
    std::optional<std::string> exe;
    std::string cmdline;
    std::optional<std::string> name;
  };
  // At 35 characters this name is longer than the 15 bytes the kernel keeps in comm, so the whole
  // of it can only come from exe or cmdline.
  const std::string agent = "polkit-gnome-authentication-agent-1";
  const Case cases[] = {
      {"executable", "/usr/lib/policykit-1-gnome/" + agent, argv({"x", "--flag"}), agent},
      {"replaced by an upgrade", "/usr/libexec/gcr-prompter (deleted)", argv({"x"}),
       "gcr-prompter"},
      {"unreadable executable: argv[0]", std::nullopt, argv({"/usr/libexec/gcr-prompter", "-v"}),
       "gcr-prompter"},
      {"argv[0] without a folder", std::nullopt, argv({"pinentry-gtk-2"}), "pinentry-gtk-2"},
      {"argv[0] without its NUL", std::nullopt, "/usr/bin/kwalletd5", "kwalletd5"},
      {"argv[0] ends in a slash", std::nullopt, argv({"/usr/bin/"}), std::nullopt},
      {"zombie or kernel thread", std::nullopt, "", std::nullopt},
  };
  FakeProcTree tree;
  // The loop increments before use, so the seven cases take pids 101 to 107 and 99 stays free for
  // the check after it.
  pid_t pid = 100;
  for (const auto& c : cases) {
    // A comm that would match if it were read: it must not be.
    tree.add(fake_process(++pid).with_exe(c.exe).with_cmdline(c.cmdline).with_comm("comm-name"));
    EXPECT_EQ(process_name(tree.root(), pid), c.name) << c.what;
  }
  EXPECT_EQ(process_name(tree.root(), 99), std::nullopt) << "no such process";
  EXPECT_EQ(process_name(tree.root(), 0), std::nullopt) << "no pid";
}

}  // namespace
}  // namespace kw::linux_platform
