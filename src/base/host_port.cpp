/*
 * Splits typed text into host and port by its brackets and colons, leaving the address itself
 * unchecked. Each branch leaves the host in out and what follows it in rest, which is empty or
 * starts with a colon.
 */
#include "base/host_port.h"

#include <charconv>

namespace kw {

namespace {

std::optional<uint16_t> port_of(std::string_view digits) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters: "80x" parses as 80 but stops early.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < 1 || value > 65535)
    return std::nullopt;
  return uint16_t(value);
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text, std::string* why) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      *why = "no closing bracket";
      return std::nullopt;
    }
    out.host = std::string(text.substr(1, close - 1));
    out.ipv6 = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      *why = "text after the closing bracket";
      return std::nullopt;
    }
  } else if (text.find(':') != text.rfind(':')) {
    out.host = std::string(text);  // a bare IPv6 literal
    out.ipv6 = true;
  } else {
    size_t colon = text.find(':');
    // Without a colon, substr takes the whole text.
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (out.host.empty()) {
    *why = "no host";
    return std::nullopt;
  }
  // "studio:" leaves ":" here, so port_of gets no digits and the text is refused.
  if (!rest.empty()) {
    out.port = port_of(rest.substr(1));
    if (!out.port) {
      *why = std::string(rest.substr(1)) + " is no port";
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace kw
