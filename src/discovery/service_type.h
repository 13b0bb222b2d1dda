// What a Host publishes and a Sender browses for.
#pragma once

#include <cstddef>

namespace kw {

constexpr const char* kServiceType = "_kestrowin._udp.";
constexpr const char* kServiceDomain = "local.";
// A service's name is one DNS label: at most 63 bytes, and any bytes at all.
constexpr size_t kServiceNameMaxBytes = 63;

}  // namespace kw
