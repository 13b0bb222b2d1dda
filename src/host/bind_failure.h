// The one trace a Host service leaves when it cannot open its port: no dialog,
// but a person running the program from a terminal sees why the Host is silent.
#pragma once

#include <cstdint>

namespace kw {

// Writes "kestrowin: <service> cannot use <protocol> port <port>: <errno text>" to
// standard error; call it right after the failing call, while errno holds.
void report_bind_failure(const char* service, const char* protocol, uint16_t port);

}  // namespace kw
