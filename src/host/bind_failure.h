// The trace a Host service leaves when it cannot open its port: no dialog, but a
// line for a person running the program from a terminal, and a note the headline
// reads, so the tray says why the Host is silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace kw {

// Writes "kestrowin: <service> cannot use <protocol> port <port>: <errno text>" to
// standard error and notes the port; call it right after the failing call, while
// errno holds. Called from the Host's service threads.
void report_bind_failure(const char* service, const char* protocol, uint16_t port);

// "<protocol> port <port>" of the last service that could not open its port since
// the Host started, if any. Main thread.
std::optional<std::string> host_port_failure();
// Forgets the note; the Host's start calls it before its services try again.
void reset_host_port_failure();

}  // namespace kw
