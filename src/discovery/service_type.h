// What a Host publishes and a Sender browses for.
#pragma once

namespace kw {

constexpr const char* kServiceType = "_kestrowin._udp.";
constexpr const char* kServiceDomain = "local.";

}  // namespace kw
