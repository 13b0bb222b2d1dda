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

#include "discovery/destination.h"

namespace kw {

constexpr const char* kBridgeCommandOption = "--bridge";

// args: what follows the option. Exit status: 0 when the Host answered with status
// 1; 1 when it could not be reached, refused or answered otherwise (a status that
// is no JSON object included), with the reason on `err`; 2 for a command line it
// does not understand.
//
// What the Host sent reaches `out` with its control characters escaped: the status
// as JSON written anew, a drop's path with \xNN. Pulled text goes out byte for byte
// unless out_is_terminal, when it is escaped the same way.
//
// A ".local" HOST the system resolver cannot find is asked of local_lookup.
int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err, bool out_is_terminal,
                       const LocalNameLookup& local_lookup = {});
// The same, out_is_terminal told by isatty on out's descriptor.
int run_bridge_command(int argc, const char* const* args, std::FILE* in, std::FILE* out,
                       std::FILE* err, const LocalNameLookup& local_lookup);

}  // namespace kw
