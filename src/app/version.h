// The program's version, as About shows it and the Host reports it to Senders.
#pragma once

#include <string_view>

namespace kw {

constexpr std::string_view kAppVersion = "2.0.0";

}  // namespace kw
