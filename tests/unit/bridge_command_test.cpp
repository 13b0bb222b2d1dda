// The command-line bridge client against the real bridge server on loopback (in
// its in-memory mode: the clipboard and drops stay in the process), as a table of
// command lines: what it prints, its exit status, what the Host got.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_command.h"
#include "bridge/server.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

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
    dir = fs::temp_directory_path() / ("kw-bridge-command-" + std::to_string(getpid()));
    fs::create_directories(dir);
    port = test::free_tcp_port();
    g_bridge_test_in_memory = true;
    g_bridge_running = true;
    server = std::thread(host_bridge_tcp_thread, &port);
    int ready = test::connect_to(port);  // serving once it accepts
    ASSERT_GE(ready, 0);
    close(ready);
  }
  void TearDown() override {
    g_bridge_running = false;
    server.join();
    fs::remove_all(dir);
  }

  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    r.status = run_bridge_command(int(argv.size()), argv.data(), in, out, err);
    std::fclose(in);
    r.out = contents(out);
    r.err = contents(err);
    return r;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string clipboard() {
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

  r = run({host(), "push-text"}, "from standard input\nsecond line");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clipboard(), "from standard input\nsecond line");

  r = run({host(), "pull-text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from standard input\nsecond line");

  std::ofstream(dir / "shot.png") << "\x89PNG\r\n\x1a\n-image-bytes";
  r = run({host(), "drop", (dir / "shot.png").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in-memory-drop.png\n");
  EXPECT_EQ(g_bridge_test_png_bytes, fs::file_size(dir / "shot.png"));
}

TEST_F(BridgeCommandTest, FailuresSayWhyAndExitNonZero) {
  fs::path big = dir / "big.png";
  std::ofstream(big).close();
  fs::resize_file(big, 16'777'217);  // sparse: nothing is written
  fs::path fifo = dir / "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Outside the ephemeral range: a connection to it can never meet itself.
  const std::string nobody = "127.0.0.1:1";

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{nobody, "status"}, "", 1, "no answer from the Host's bridge"},
      {{host(), "push-text", "\xC3"}, "", 1, "the Host refused the request (status 0)"},
      {{host(), "drop", big.string()}, "", 1, "is larger than the bridge's 16 MiB"},
      {{host(), "drop", fifo.string()}, "", 1, "cannot read"},
      {{host(), "drop", (dir / "missing.png").string()}, "", 1, "cannot read"},
      {{":18996", "status"}, "", 1, "cannot find"},  // no name: no resolver is asked
      {{"127.0.0.1:70000", "status"}, "", 1, "70000 is no port"},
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
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_EQ(clipboard(), "") << "a refused request changed nothing";
}

}  // namespace
}  // namespace kw
