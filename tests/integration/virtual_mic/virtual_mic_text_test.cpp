// Where the virtual microphone is kept and what is written there; no server.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/pulse/pulse_virtual_mic_setup.h"

namespace kw {
namespace {

using linux_platform::UserConfigEnvironment;
namespace vm = linux_platform::virtual_mic;

// The search resumes one character after each hit, so overlapping matches count too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// env lists pulse_config_path, xdg_config_home and home in that order; the last two strings are
// the expected paths, empty when none can be formed.
struct PathCase {
  const char* name;
  UserConfigEnvironment env;
  bool legacy_script_exists;
  const char* pulseaudio;
  const char* pipewire;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of raw
// bytes.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class VirtualMicPaths : public ::testing::TestWithParam<PathCase> {};

// A set pulse_config_path wins even when the legacy script exists, and a relative XDG_CONFIG_HOME
// gives way to ~/.config. With none of the three set, both functions must answer an empty path.
TEST_P(VirtualMicPaths, FollowTheServersOwnLookup) {
  const PathCase& c = GetParam();
  EXPECT_EQ(vm::pulseaudio_user_script_path(c.env, c.legacy_script_exists), c.pulseaudio);
  EXPECT_EQ(vm::pipewire_drop_in_path(c.env), c.pipewire);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, VirtualMicPaths,
    ::testing::Values(
        // PulseAudio never reads its script from XDG_CONFIG_HOME; PipeWire does.
        PathCase{"Home", {"", "", "/h"}, false, "/h/.config/pulse/default.pa",
                 "/h/.config/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf"},
        PathCase{"XdgConfigHome", {"", "/x", "/h"}, false, "/h/.config/pulse/default.pa",
                 "/x/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf"},
        PathCase{"RelativeXdgConfigHome", {"", "x", "/h"}, false, "/h/.config/pulse/default.pa",
                 "/h/.config/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf"},
        // An existing ~/.pulse/default.pa is the one the daemon reads.
        PathCase{"LegacyScript", {"", "/x", "/h"}, true, "/h/.pulse/default.pa",
                 "/x/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf"},
        PathCase{"PulseConfigPath", {"/p", "", "/h"}, true, "/p/default.pa",
                 "/h/.config/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf"},
        PathCase{"NoHome", {"", "", ""}, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualMicUserScript, NewScriptRunsTheSystemOneFirstThenOurLines) {
  // No value means there is no script yet, unlike an empty string, which stands for a script that
  // exists but is empty.
  auto text = vm::pulseaudio_user_script_text(std::nullopt);
  ASSERT_TRUE(text);
  std::vector<std::string> directives;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') directives.push_back(line);
  // Our lines must not stop the server when they fail, the system's keep their rules.
  EXPECT_EQ(directives,
            (std::vector<std::string>{".include /etc/pulse/default.pa", ".nofail",
                                      "load-module module-null-sink " +
                                          vm::null_sink_arguments(vm::SoundServer::PulseAudio),
                                      "load-module module-remap-source " +
                                          vm::remap_source_arguments()}));
  // Fed its own output, the function answers no value: the block is already there and nothing
  // needs writing.
  EXPECT_EQ(vm::pulseaudio_user_script_text(*text), std::nullopt);
}

TEST(VirtualMicUserScript, AppendsToTheUsersTextOnce) {
  // The endings differ on purpose: after "a" our part must begin with a newline, while an empty
  // text or one ending in "\n", with or without "\r", needs none.
  for (std::string mine : {"", "a", "a\n", "a\r\n", "# x\n.fail\nload-module module-foo\n"}) {
    SCOPED_TRACE("user text: " + mine);
    auto text = vm::pulseaudio_user_script_text(mine);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, mine.size()), mine);
    std::string ours = text->substr(mine.size());
    EXPECT_TRUE(mine.empty() || mine.back() == '\n' || ours[0] == '\n')
        << "our lines start on a line of their own";
    // An existing script, even an empty one, gets no .include; only a newly made one does.
    EXPECT_EQ(count(ours, ".include"), 0u);
    // Both lines are matched as one piece, so .nofail must stand directly before the first load;
    // otherwise the .fail in the last user text would still apply to it.
    EXPECT_EQ(count(ours, ".nofail\nload-module module-null-sink "), 1u);
    EXPECT_EQ(count(ours, "load-module module-remap-source "), 1u);
    EXPECT_EQ(vm::pulseaudio_user_script_text(*text), std::nullopt);
  }
}

// Turns a complete block into comments line by line; the function must treat it as absent and
// answer with a text that keeps those lines unchanged at its start.
TEST(VirtualMicUserScript, ACommentedOutBlockIsNoBlock) {
  auto once = vm::pulseaudio_user_script_text(std::string());
  ASSERT_TRUE(once);
  std::string commented;
  std::istringstream lines(*once);
  for (std::string line; std::getline(lines, line);) commented += "# " + line + "\n";
  auto text = vm::pulseaudio_user_script_text(commented);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, commented.size()), commented);
}

// PipeWire's configuration quotes like JSON; what its parser gives back must be the
// very arguments loaded at run time.
std::vector<std::string> unquoted_args(const std::string& conf) {
  std::vector<std::string> args;
  const std::string key = "args = \"";
  for (size_t at = conf.find(key); at != std::string::npos; at = conf.find(key, at)) {
    std::string value;
    // A backslash is skipped and the character after it taken as is, so \" does not end the value:
    // args = "a \"b\"" gives a "b". The loop stops on the closing quote, and the outer search goes
    // on from there.
    for (at += key.size(); at < conf.size() && conf[at] != '"'; ++at) {
      if (conf[at] == '\\') ++at;
      value += conf[at];
    }
    args.push_back(value);
  }
  return args;
}

TEST(VirtualMicDropIn, LoadsBothModulesWithoutStoppingPipeWireOnFailure) {
  auto text = vm::pipewire_drop_in_text(std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(unquoted_args(*text),
            (std::vector<std::string>{"module-null-sink " +
                                          vm::null_sink_arguments(vm::SoundServer::PipeWire),
                                      "module-remap-source " + vm::remap_source_arguments()}));
  // Each of the two modules has a command entry and a nofail flag of its own, inside a single
  // pulse.cmd array.
  EXPECT_EQ(count(*text, "cmd = \"load-module\""), 2u);
  EXPECT_EQ(count(*text, "flags = [ nofail ]"), 2u);
  EXPECT_EQ(count(*text, "pulse.cmd = ["), 1u);

  EXPECT_EQ(vm::pipewire_drop_in_text(*text), std::nullopt);
  // Unlike the PulseAudio script, where the user's text is kept, a drop-in with other content is
  // replaced: the answer equals the text made when no file exists.
  EXPECT_EQ(vm::pipewire_drop_in_text(std::string("pulse.cmd = [ ]\n")), text)
      << "our own file is made whole again";
}

}  // namespace
}  // namespace kw
