// The bridge from a terminal or a script: the Sender's exchanges without the tray.
//
//   kestrowin --bridge HOST[:PORT] status          prints the Host's status JSON
//   kestrowin --bridge HOST[:PORT] push-text [TEXT]  sets its clipboard (standard
//                                                  input when TEXT is absent)
//   kestrowin --bridge HOST[:PORT] pull-text       prints its clipboard's text
//   kestrowin --bridge HOST[:PORT] drop FILE       sends an image; prints the path
//                                                  the Host saved it under
#pragma once

#include <cstdio>

namespace kw {

constexpr const char* kBridgeCommandOption = "--bridge";

// args: what follows the option. Exit status: 0 when the Host answered with status
// 1; 1 when it could not be reached, refused or answered otherwise, with the
// reason on `err`; 2 for a command line it does not understand.
int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err);

}  // namespace kw
