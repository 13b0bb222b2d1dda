// Creating the virtual microphone against private PulseAudio daemons and PipeWire
// sessions (KW_SOUND_SERVER): each test has a server of its own without the device
// (start-bare), whose user lives in the server's folder; a restart "as a login does"
// (session) makes the server read that user's configuration: PulseAudio's start-up
// script, PipeWire's drop-in file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_virtual_mic_setup.h"
#include "pulse_testenv.h"

namespace kw {
namespace {

using linux_platform::UserConfigEnvironment;
using platform::AudioScope;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first line of a PulseAudio script that is neither blank nor a comment.
std::string first_directive(const std::string& script) {
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') return line;
  return {};
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// "BlackHole 2ch" as the program's own audio system finds it by name: how many
// devices bear the name, and the channels of the last one's output and input.
struct Seen {
  int devices = 0;
  std::vector<uint32_t> output, input;
};

Seen blackhole(const std::string& server) {
  auto audio = linux_platform::make_pulse_audio_system(server);
  Seen seen;
  auto ids = audio->device_ids();
  EXPECT_TRUE(ids) << "no answer from " << server;
  if (!ids) return seen;
  for (auto id : *ids) {
    if (audio->name(id) != "BlackHole 2ch") continue;
    ++seen.devices;
    seen.output = audio->stream_channels(id, AudioScope::Output).value_or(std::vector<uint32_t>{});
    seen.input = audio->stream_channels(id, AudioScope::Input).value_or(std::vector<uint32_t>{});
  }
  return seen;
}

const std::vector<uint32_t> kStereo{2};
// The input is mono: exact for mono and stereo recorders on both servers.
const std::vector<uint32_t> kMono{1};

// Public: the failure cases arrange it from outside.
class VirtualMicInstall : public ::testing::Test {
 public:
  void SetUp() override {
    dir = std::string(KW_VMIC_TESTENV_DIR) + (testenv::on_pipewire() ? "/pw" : "/pa");
    // A case's own name (they differ): the server's socket path must stay within
    // the 107 bytes a unix socket address holds.
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = name.substr(name.rfind('/') + 1);
    ASSERT_EQ(testenv::pulse_script("start-bare '" + dir + "' " + name), 0);
    server = testenv::pulse_server(name, dir);
    home = dir + "/" + name + "/home";
    // The daemon's own user: what a login's daemon has (see the script).
    env.home = home;
    env.xdg_config_home = dir + "/" + name + "/config";
    user_script = testenv::on_pipewire() ? linux_platform::virtual_mic::pipewire_drop_in_path(env)
                                         : home + "/.config/pulse/default.pa";
  }
  void TearDown() override {
    if (int pid = testenv::pulse_pid(name, dir)) kill(pid, SIGCONT);
    testenv::pulse_script("stop '" + dir + "' " + name);
  }

  std::optional<std::string> install() {
    auto start = Clock::now();
    auto why = linux_platform::make_pulse_virtual_mic_setup(server, env)->install();
    std::cout << "install() took " << seconds_since(start) * 1000 << " ms: "
              << why.value_or("done") << "\n";
    return why;
  }
  std::string modules() { return testenv::pactl(server, "list short modules"); }

  std::string dir, name, server, home, user_script;
  UserConfigEnvironment env;
};

TEST_F(VirtualMicInstall, CreatesTheDeviceAndKeepsItAcrossARestart) {
  ASSERT_EQ(blackhole(server).devices, 0);
  std::filesystem::remove_all(home + "/.config");  // the folders are made as needed

  EXPECT_EQ(install(), std::nullopt);
  Seen seen = blackhole(server);
  EXPECT_EQ(seen.devices, 1);
  EXPECT_EQ(seen.output, kStereo);
  EXPECT_EQ(seen.input, kMono);
  auto written = read_file(user_script);
  ASSERT_TRUE(written) << testenv::server_label() << " reads " << user_script;
  if (testenv::on_pipewire()) {
    EXPECT_EQ(count(*written, "module-null-sink sink_name=BlackHole_2ch "), 1u);
    EXPECT_EQ(count(*written, "module-remap-source source_name=BlackHole_2ch_in "), 1u);
  } else {
    // The user's script replaces the system one: that runs first, under its own rules.
    EXPECT_EQ(first_directive(*written), ".include /etc/pulse/default.pa");
    EXPECT_LT(written->find(".include"), written->find(".nofail"));
    EXPECT_LT(written->find(".nofail"), written->find("load-module"));
    EXPECT_EQ(count(*written, "load-module module-null-sink sink_name=BlackHole_2ch "), 1u);
    EXPECT_EQ(count(*written, "load-module module-remap-source source_name=BlackHole_2ch_in "),
              1u);
  }

  // A login's server reads it: the device is there (on PulseAudio with the system
  // script's modules).
  ASSERT_EQ(testenv::pulse_script("session '" + dir + "' " + name), 0);
  if (!testenv::on_pipewire()) {
    EXPECT_NE(modules().find("module-suspend-on-idle"), std::string::npos);
  }
  seen = blackhole(server);
  EXPECT_EQ(seen.devices, 1);
  EXPECT_EQ(seen.output, kStereo);
  EXPECT_EQ(seen.input, kMono);

  // Everything is there: nothing is loaded and nothing written.
  std::string before = modules();
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(modules(), before);
  EXPECT_EQ(read_file(user_script), written);
}

// Loaded by someone else (here the daemon's own script): keeping it as well would
// load it twice at the next start.
TEST_F(VirtualMicInstall, LeavesADeviceFromElsewhereAlone) {
  ASSERT_EQ(testenv::pulse_script("start '" + dir + "' " + name), 0);
  std::string before = modules();
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(modules(), before);
  EXPECT_EQ(blackhole(server).devices, 1);
  EXPECT_FALSE(std::filesystem::exists(user_script));
}

// A user's own start-up script, as a plain file or a link into a dotfiles folder.
struct ExistingScript {
  const char* name;
  bool linked;
};

void PrintTo(const ExistingScript& c, std::ostream* out) { *out << c.name; }

class VirtualMicExistingScript : public VirtualMicInstall,
                                 public ::testing::WithParamInterface<ExistingScript> {};

TEST_P(VirtualMicExistingScript, KeepsTheUsersBytesAndAppendsOnce) {
  if (testenv::on_pipewire()) GTEST_SKIP() << "PipeWire reads a drop-in file of our own";
  // No newline at the end, a CR, a tab: every byte must stay.
  const std::string mine = "# mine\r\nload-module module-sine-source\trate=48000\n.nofail";
  std::string real = user_script;
  if (GetParam().linked) {
    real = home + "/dotfiles/default.pa";
    std::filesystem::create_directories(std::filesystem::path(user_script).parent_path());
    std::filesystem::create_symlink(real, user_script);
  }
  write_file(real, mine, 0640);

  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(blackhole(server).devices, 1);
  auto written = read_file(real);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->substr(0, mine.size()), mine);
  EXPECT_EQ(written->at(mine.size()), '\n') << "our block starts on a line of its own";
  EXPECT_EQ(count(*written, "load-module module-null-sink sink_name=BlackHole_2ch "), 1u);
  EXPECT_EQ(count(*written, ".include"), 0u) << "the user's script decides that";
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat(user_script.c_str(), &st), 0);
  EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().linked);

  // The device went away but the script keeps it: loaded again, not appended again.
  std::istringstream lines(modules());
  for (std::string line; std::getline(lines, line);)
    if (line.find("BlackHole_2ch") != std::string::npos)
      testenv::pactl(server, "unload-module " + line.substr(0, line.find('\t')));
  ASSERT_EQ(blackhole(server).devices, 0);
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(blackhole(server).devices, 1);
  EXPECT_EQ(read_file(real), written);

  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(blackhole(server).devices, 1);
  EXPECT_EQ(read_file(real), written);
}

INSTANTIATE_TEST_SUITE_P(UserScript, VirtualMicExistingScript,
                         ::testing::Values(ExistingScript{"PlainFile", false},
                                           ExistingScript{"LinkedFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures after which the server and the user's files must be as they were.
struct Failure {
  const char* name;
  const char* reason;  // part of the answer
  // Sets the case up; returns the file that must stay untouched.
  std::function<std::string(VirtualMicInstall&)> arrange;
  bool cut_writes_short = false;  // a file size limit makes every longer write fail
};

void PrintTo(const Failure& c, std::ostream* out) { *out << c.name; }

class VirtualMicFailure : public VirtualMicInstall,
                          public ::testing::WithParamInterface<Failure> {};

TEST_P(VirtualMicFailure, LeavesServerAndFilesAsTheyWere) {
  if (testenv::on_pipewire()) GTEST_SKIP() << "the cases arrange PulseAudio's script";
  std::string kept = GetParam().arrange(*this);
  auto kept_before = read_file(kept);
  ASSERT_TRUE(kept_before);
  std::string folder = std::filesystem::path(kept).parent_path();
  auto entries_before = folder_entries(folder);
  std::string modules_before = modules();

  std::optional<std::string> why;
  if (GetParam().cut_writes_short) {
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = kept_before->size() + 16;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    why = install();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
  } else {
    why = install();
  }

  ASSERT_TRUE(why);
  EXPECT_NE(why->find(GetParam().reason), std::string::npos) << *why;
  EXPECT_EQ(modules(), modules_before);
  EXPECT_EQ(blackhole(server).devices, 0);
  EXPECT_EQ(read_file(kept), kept_before);
  EXPECT_EQ(folder_entries(folder), entries_before) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(
    Broken, VirtualMicFailure,
    ::testing::Values(
        Failure{"FolderUnderARegularFile", "cannot create ~/blocker/pulse: Not a directory",
                [](VirtualMicInstall& t) {
                  std::string blocker = t.home + "/blocker";
                  write_file(blocker, "a file, not a folder\n");
                  t.env.pulse_config_path = blocker + "/pulse";
                  return blocker;
                }},
        Failure{"WriteCutShort", "cannot write ~/.config/pulse/default.pa: File too large",
                [](VirtualMicInstall& t) {
                  write_file(t.user_script, ".include /etc/pulse/default.pa\n# mine\n");
                  return t.user_script;
                },
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a server that answers, the answer says so within the bounded wait.
struct Unanswered {
  const char* name;
  bool freeze_server;  // else: no server at all
  const char* reason;
  double within_seconds;
};

void PrintTo(const Unanswered& c, std::ostream* out) { *out << c.name; }

class VirtualMicUnanswered : public VirtualMicInstall,
                             public ::testing::WithParamInterface<Unanswered> {};

TEST_P(VirtualMicUnanswered, AnswersWhyInTime) {
  if (GetParam().freeze_server)
    ASSERT_EQ(kill(testenv::pulse_pid(name, dir), SIGSTOP), 0);
  else
    server = "unix:" + dir + "/" + name + "/nobody/native";
  auto start = Clock::now();
  auto why = install();
  double took = seconds_since(start);
  EXPECT_EQ(why, GetParam().reason);
  EXPECT_LT(took, GetParam().within_seconds);
  EXPECT_FALSE(std::filesystem::exists(user_script));
}

INSTANTIATE_TEST_SUITE_P(
    Silent, VirtualMicUnanswered,
    ::testing::Values(Unanswered{"NoServer", false, "no sound server", 1.0},
                      Unanswered{"FrozenServer", true, "the sound server does not answer",
                                 linux_platform::virtual_mic::kAnswerTimeout.count() / 1000.0 +
                                     1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw
