// Text another machine controls (a Host's status, a drop's path, a DNS-SD service
// name), made safe to show. One rule for every place such text is shown: control
// characters (C0, DEL, C1) never reach a menu, tooltip, log or terminal, where
// they could rewrite the line, the window title or the clipboard (OSC 52).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

constexpr bool is_control_character(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// For a menu, tooltip or log line: control characters and bytes that are not
// UTF-8 removed, then cut to at most max_bytes, never inside a character.
std::string displayable_peer_text(std::string_view text, size_t max_bytes);

enum class PeerTextEscape {
  Terminal,  // each byte of a control character or of invalid UTF-8 as \xNN
  Json,      // inside JSON text: a control character as \u00NN, invalid UTF-8 as \ufffd
};
// Every other character is kept as it is.
std::string escaped_peer_text(std::string_view text, PeerTextEscape style);

}  // namespace kw
