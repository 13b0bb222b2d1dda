// The command line's conventions: --help, --version, and a usage error for what
// the program does not understand, all answered before anything starts (no
// desktop, no sound server, no lock). The bridge client (--bridge) takes the rest
// of its line itself and is answered before this.
#pragma once

#include <cstdio>
#include <optional>

namespace kw {

constexpr const char* kHeadlessOption = "--headless";

// The exit status when the command line is answered here: 0 after --help (usage
// and every option on `out`) or --version ("kestrowin X.Y.Z"), 2 after an option
// or argument the program does not know (usage on `err`); none when the program
// goes on with what the line asks.
std::optional<int> answer_command_line(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err);

}  // namespace kw
