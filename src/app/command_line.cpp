/*
 * Settles the command line in two passes over the arguments. The first looks for help or version
 * anywhere on the line, and the second stops at the first argument the program does not know.
 * Launch options come from kLaunchOptions, which feeds both the help text and the check, so an
 * option added there is listed and accepted together. The rows of kOptionHelp are printed only;
 * accepting an option listed there takes a case in is_known.
 */
#include "app/command_line.h"

#include <string>
#include <string_view>

#include "app/self_checks.h"
#include "app/version.h"
#include "bridge/bridge_command.h"

namespace kw {

namespace {

constexpr std::string_view kHelpOptions[] = {"--help", "-h"};
constexpr std::string_view kVersionOption = "--version";

constexpr const char* kUsage =
    "usage: kestrowin [--headless]\n"
    "       kestrowin --bridge HOST[:PORT] status | push-text [TEXT] | pull-text | drop FILE\n"
    "       kestrowin --test-bridge-loopback | --test-watchdog | --test-vdisplay-dryrun\n"
    "       kestrowin --help | --version\n";

struct OptionHelp {
  // An empty option makes the row a continuation line under the help column; an empty help leaves
  // the option alone on its line.
  std::string_view option, help;
};

constexpr OptionHelp kOptionHelp[] = {
    {"--headless", "a Host without a desktop, reporting on the terminal"},
    {"--bridge HOST[:PORT] COMMAND", ""},
    {"", "one exchange with a Host's bridge (port 18996 unless given):"},
    {"", "  status          print the Host's status as JSON"},
    {"", "  push-text TEXT  put TEXT (else standard input) on its clipboard"},
    {"", "  pull-text       print its clipboard's text"},
    {"", "  drop FILE       send an image; print where the Host saved it"},
    {"", "exit 0 when the Host answered, 1 when it could not be reached or"},
    {"", "refused, 2 for a command it does not understand"},
};

void print_option(std::FILE* out, std::string_view option, std::string_view help) {
  constexpr int kColumn = 25;  // where the help starts, after two spaces
  std::string name(option);
  // A name of 25 characters or more would touch its help, so it gets its own line and the help
  // follows below, padded by the emptied name. "--headless" (10) is padded to 25; "--bridge
  // HOST[:PORT] COMMAND" (28) has no help and stays on one line.
  if (name.size() >= size_t(kColumn) && !help.empty()) {
    std::fprintf(out, "  %s\n", name.c_str());
    name.clear();
  }
  std::fprintf(out, "  %-*s%s\n", kColumn, name.c_str(), std::string(help).c_str());
}

void print_help(std::FILE* out) {
  std::fputs(kUsage, out);
  std::fputs("\nWithout options: the tray companion, a Sender or a Host as chosen in its menu.\n"
             "\nOptions:\n",
             out);
  for (const auto& row : kOptionHelp) print_option(out, row.option, row.help);
  for (const auto& option : kLaunchOptions) print_option(out, option.text, option.help);
  print_option(out, "--help", "this text");
  print_option(out, kVersionOption, "the program's version");
}

// Matches the whole argument, so "--headless=1" is unknown.
bool is_known(std::string_view argument) {
  if (argument == kHeadlessOption) return true;
  for (const auto& option : kLaunchOptions)
    if (argument == option.text) return true;
  return false;
}

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err) {
  // Runs to the end before anything is refused: "--bogus --help" prints the help and returns 0,
  // not 2. Of help and version, the one that comes first wins.
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    for (auto help : kHelpOptions)
      if (argument == help) {
        print_help(out);
        return 0;
      }
    if (argument == kVersionOption) {
      // The precision bounds the print, as a string_view need not end in a null.
      std::fprintf(out, "kestrowin %.*s\n", int(kAppVersion.size()), kAppVersion.data());
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (is_known(argument)) continue;
    std::fprintf(err, "kestrowin: %s: %s\n",
                 argument == kBridgeCommandOption ? "--bridge must come first"
                 : argument.starts_with("-")      ? "unknown option"
                                                  : "unexpected argument",
                 argv[i]);
    std::fputs(kUsage, err);
    return 2;
  }
  return std::nullopt;
}

}  // namespace kw
