// The command-line bridge client against the real bridge server on loopback (in
// its in-memory mode: the clipboard and drops stay in the process), as a table of
// command lines: what it prints, its exit status, what the Host got.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_command.h"
#include "bridge/client_limits.h"
#include "bridge/server.h"
#include "fake_bridge_server.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

// Holds what one command line did. The initial -1 matches no status expected here, so an Outcome
// that was not filled in fails its check.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Rewinds first, because the command left the stream at its end. It also closes `f`, so a stream
// can be read this way only once.
std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
  std::fclose(f);
  return text;
}

class BridgeCommandTest : public test::SimTest {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart. Tests in one process share the name, which is
    // why TearDown removes the folder.
    dir = fs::temp_directory_path() / ("kw-bridge-command-" + std::to_string(getpid()));
    fs::create_directories(dir);
    port = test::free_tcp_port();
    g_bridge_test_in_memory = true;
    // Set before the thread starts, because a server that finds its flag clear ends at once. The
    // thread gets a pointer to `port`, a member that outlives it.
    g_bridge_running = true;
    server = std::thread(host_bridge_tcp_thread, &port);
    int ready = test::connect_to(port);  // serving once it accepts
    ASSERT_GE(ready, 0);
    close(ready);
  }
  void TearDown() override {
    // The flag must be cleared before the join, which would otherwise wait for a server that has
    // no reason to end.
    g_bridge_running = false;
    server.join();
    fs::remove_all(dir);
  }

  // Runs the command in this process, with temporary files as its three streams. `args` starts
  // with the Host, not a program name. `terminal` tells the command that its output is a terminal,
  // which makes it escape control characters in pulled text.
  Outcome run(std::vector<std::string> args, const std::string& input = "",
              bool terminal = false, const LocalNameLookup& local_lookup = {}) {
    std::vector<const char*> argv;
    // These pointers lead into `args`, which must stay unchanged until the command returns.
    for (auto& a : args) argv.push_back(a.c_str());
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    r.status =
        run_bridge_command(int(argv.size()), argv.data(), in, out, err, terminal, local_lookup);
    std::fclose(in);
    r.out = contents(out);
    r.err = contents(err);
    return r;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string clipboard() {
    // The server's threads write this string, so the copy is made under the lock.
    MutexLock lock(g_bridge_test_clipboard_lock);
    return g_bridge_test_clipboard;
  }

  fs::path dir;
  uint16_t port = 0;
  std::thread server;
};

TEST_F(BridgeCommandTest, EachVerbSpeaksToTheHost) {
  Outcome r = run({host(), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"modalAlert\":0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');

  r = run({host(), "push-text", "Grüße ✓"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clipboard(), "Grüße ✓");

  // Without a text argument the verb sends standard input, line breaks included.
  r = run({host(), "push-text"}, "from standard input\nsecond line");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clipboard(), "from standard input\nsecond line");

  r = run({host(), "pull-text"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Pulled text comes out exactly as stored, with no line break added, unlike the status report
  // and the drop path.
  EXPECT_EQ(r.out, "from standard input\nsecond line");

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(dir / "shot.png") << "\x89PNG\r\n\x1a\n-image-bytes";
  r = run({host(), "drop", (dir / "shot.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in-memory-drop.png\n");
  EXPECT_EQ(g_bridge_test_png_bytes, fs::file_size(dir / "shot.png"));
}

// A ".local" name the system resolver cannot find (no mDNS module) is asked of the
// DNS-SD daemon; other names never are.
TEST_F(BridgeCommandTest, LocalNamesAreLookedUpThroughTheDaemon) {
  // Records each name the daemon is asked for, in order, so the last check also shows which name
  // was not asked.
  std::vector<std::string> asked;
  LocalNameLookup daemon = [&](const std::string& name) -> std::optional<in_addr> {
    asked.push_back(name);
    if (name != "Studio-Host.local") return std::nullopt;
    return test::loopback().sin_addr;
  };
  auto at = [this](const char* name) {
    std::string target = name;
    target += ':';
    target += std::to_string(port);
    return target;
  };
  Outcome found = run({at("Studio-Host.local"), "status"}, "", false, daemon);
  EXPECT_EQ(found.status, 0) << found.err;
  Outcome missing = run({at("attic.local"), "status"}, "", false, daemon);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot find attic.local"), std::string::npos) << missing.err;
  // The ".invalid" ending is reserved and does not resolve, so this lookup fails without reaching
  // the daemon.
  Outcome other = run({at("attic.invalid"), "status"}, "", false, daemon);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"Studio-Host.local", "attic.local"}));
}

TEST_F(BridgeCommandTest, FailuresSayWhyAndExitNonZero) {
  fs::path big = dir / "big.png";
  std::ofstream(big).close();
  // One byte more than 16 MiB (16 x 1024 x 1024 = 16,777,216), the smallest size that must be
  // refused.
  fs::resize_file(big, 16'777'217);  // sparse: nothing is written
  fs::path fifo = dir / "fifo.png";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // command has to report it as unreadable instead of hanging.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Outside the ephemeral range: a connection to it can never meet itself.
  const std::string nobody = "127.0.0.1:1";

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  };
  // Status 1 means the request could not be carried out, 2 that the command line itself was wrong.
  // The lone byte 0xC3 begins a UTF-8 character that never ends, so the Host refuses it; 70000
  // lies above the highest port, 65535.
  const std::vector<Case> cases = {
      {{nobody, "status"}, "", 1, "no answer from the Host's bridge"},
      {{host(), "push-text", "\xC3"}, "", 1, "the Host refused the request (status 0)"},
      {{host(), "drop", big.string()}, "", 1, "is larger than the bridge's 16 MiB"},
      {{host(), "drop", fifo.string()}, "", 1, "cannot read"},
      {{host(), "drop", (dir / "missing.png").string()}, "", 1, "cannot read"},
      {{":18996", "status"}, "", 1, "no host"},  // no name: no resolver is asked
      {{"127.0.0.1:70000", "status"}, "", 1, "70000 is no port"},
      {{"[::1]", "status"}, "", 1, "::1 is an IPv6 address; a Host's bridge listens on IPv4"},
      {{"[::1]:18996", "status"}, "", 1, "::1 is an IPv6 address"},
      {{"[::1", "status"}, "", 1, "no closing bracket"},
      {{host(), "status", "extra"}, "", 2, "usage:"},
      {{host(), "drop"}, "", 2, "usage:"},
      {{host(), "fetch"}, "", 2, "usage:"},
      {{host()}, "", 2, "usage:"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.input);
    std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << ": " << r.err;
    // Errors go to the error stream alone, so a script that reads standard output gets nothing
    // from a failed command.
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_EQ(clipboard(), "") << "a refused request changed nothing";
}

// Scripted Hosts: what reaches standard output is never a control character the
// Host chose, except pulled text written to a pipe (the clipboard, byte for byte).
TEST_F(BridgeCommandTest, HostileRepliesAreBoundedAndEscaped) {
  using namespace std::chrono_literals;
  using test::Bytes;
  // Two terminal control sequences, each running from ESC to BEL. Printed raw, the first would set
  // the window title and the second the clipboard.
  const std::string osc = "\x1b]0;owned\x07\x1b]52;c;eA==\x07";
  auto answers = [](std::string reply) {
    // Captures the reply by value, because the returned function runs after answers() has ended.
    // The response names op 0 whatever was asked, and the client accepts that.
    return [reply](int fd) {
      test::send_response(fd, 0, 1, uint32_t(reply.size()), Bytes(reply.begin(), reply.end()));
    };
  };
  std::ofstream(dir / "shot.png") << "\x89PNG\r\n\x1a\n-image-bytes";
  struct Case {
    const char* name;
    std::vector<std::string> verb;
    bool terminal;
    std::function<void(int)> host;
    int status;
    std::string out;
    // An empty string is found in any text, so the cases that succeed check nothing here.
    std::string says;  // on the error stream
  };
  // Each refusal has its own cause. The nested status is 60,006 bytes long, under the 65,536
  // allowed, so its depth is what fails it. The dripping Host would need 80 bytes x 2.5 s = 200 s
  // for header and payload; each byte arrives well within the limit, so only a deadline on the
  // whole exchange ends it after 5 s.
  const Case cases[] = {
      {"status with escaped controls stays escaped", {"status"}, true,
       answers(R"({"modalAlert":1,"modalOwner":"x\u001b]52;c;eA==\u0007\u009b2J\u007f"})"), 0,
       "{\"modalAlert\":1,\"modalOwner\":\"x\\u001b]52;c;eA==\\u0007\\u009b2J\\u007f\"}\n", ""},
      {"status with raw controls", {"status"}, true,
       answers("{\"modalOwner\":\"" + osc + "\"}"), 1, "", "no JSON object"},
      {"status that is no object", {"status"}, true, answers("[1,2]"), 1, "", "no JSON object"},
      {"status nested too deep", {"status"}, true,
       answers("{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}"), 1, "",
       "no JSON object"},
      {"16 MB status", {"status"}, true,
       answers(R"({"modalAlert":1,"modalOwner":")" + std::string(16'000'000, 'A') + "\"}"), 1,
       "", "larger than the 65536 bytes allowed"},
      {"status drips a byte every 2.5 s", {"status"}, true,
       [](int fd) { test::drip(fd, test::response_bytes(1, 1, Bytes(64, ' ')), 2500ms); }, 1, "",
       "did not answer within 5000 ms"},
      {"drop path with OSC 0 and OSC 52", {"drop", (dir / "shot.png").string()}, true,
       answers("/home/u/Drops/a" + osc + "\xc2\x9b.png"), 0,
       "/home/u/Drops/a\\x1b]0;owned\\x07\\x1b]52;c;eA==\\x07\\xc2\\x9b.png\n", ""},
      {"drop path too long", {"drop", (dir / "shot.png").string()}, true,
       answers(std::string(5000, 'p')), 1, "", "larger than the 4096 bytes allowed"},
      {"pulled text into a pipe", {"pull-text"}, false, answers("text" + osc), 0, "text" + osc, ""},
      {"pulled text onto a terminal", {"pull-text"}, true, answers("text" + osc), 0,
       "text\\x1b]0;owned\\x07\\x1b]52;c;eA==\\x07", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, listening before the command runs, since its port goes into the
    // arguments.
    test::FakeServer host(c.host);
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(host.port)};
    args.insert(args.end(), c.verb.begin(), c.verb.end());
    auto start = std::chrono::steady_clock::now();
    Outcome r = run(args, "", c.terminal);
    // Holds for every case, so neither a slow nor an oversized reply can keep the command much
    // past its deadline. The extra second allows for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBridgeExchangeDeadline + 1s);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Compares the whole output, so a refused reply must leave nothing of itself on standard
    // output.
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kw
