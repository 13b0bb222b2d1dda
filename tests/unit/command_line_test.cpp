// --help, --version and what the program does not understand, answered before
// anything starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace kw {
namespace {

// Reads from the start, since the position is at the end after writing. The int keeps EOF apart
// from a byte of value 0xFF.
std::string read_all(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += char(c);
  return text;
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<const char*> args;  // after the program's name
    // No value means the program should go on and start. Otherwise it is the exit status: 0 for
    // help and version, 2 for a usage error.
    std::optional<int> status;
    std::string out_has, err_has;  // empty: the stream stays empty
  };
  // Answers go to the output stream and complaints to the error stream; a row never expects both.
  // Known options are accepted silently, but "--bridge" after "--headless" is an error because of
  // its position.
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--headless"}, std::nullopt, "", ""},
      {{"--test-watchdog"}, std::nullopt, "", ""},
      {{"--help"}, 0, "usage: kestrowin [--headless]", ""},
      {{"-h"}, 0, "--test-bridge-loopback", ""},
      {{"--headless", "--help"}, 0, "push-text TEXT", ""},
      {{"--bogus", "--help"}, 0, "--version", ""},  // help wins, wherever it stands
      {{"--version"}, 0, "kestrowin 2.0.0\n", ""},
      {{"--bogus"}, 2, "", "unknown option: --bogus\nusage: kestrowin"},
      {{"--headless", "extra"}, 2, "", "unexpected argument: extra\nusage:"},
      {{"--headless", "--bridge", "host", "status"}, 2, "", "--bridge must come first"},
      {{"-headless"}, 2, "", "unknown option"},
  };
  for (const Case& c : cases) {
    // Unlike main's argv, this array has no null pointer at its end, so the parser must stop at
    // the count.
    std::vector<const char*> argv = {"kestrowin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh streams for each row keep one row's output out of the next; closing them deletes the
    // files.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto status = answer_command_line(int(argv.size()), argv.data(), out, err);
    std::string said = read_all(out), complained = read_all(err);
    std::string line;
    for (const char* arg : c.args) line += std::string(" ") + arg;
    EXPECT_EQ(status, c.status) << line;
    if (c.out_has.empty())
      EXPECT_EQ(said, "") << line;
    else
      EXPECT_NE(said.find(c.out_has), std::string::npos) << line << ": " << said;
    if (c.err_has.empty())
      EXPECT_EQ(complained, "") << line;
    else
      EXPECT_NE(complained.find(c.err_has), std::string::npos) << line << ": " << complained;
    std::fclose(out);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace kw
