/*
 * Both functions walk the text one character at a time through utf8_at and sort each into plain,
 * control or malformed; one drops what it cannot show, the other spells it out.
 */
#include "base/peer_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace kw {

namespace {

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

std::string displayable_peer_text(std::string_view text, size_t max_bytes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = utf8_at(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (!is_control_character(cp)) {
      // Stops at the first character that does not fit, even if a shorter one follows.
      if (out.size() + length > max_bytes) break;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string escaped_peer_text(std::string_view text, PeerTextEscape style) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = utf8_at(text, i);
    if (length > 0 && !is_control_character(cp)) {
      out.append(text.substr(i, length));
    } else if (style == PeerTextEscape::Terminal) {
      // U+0085 is the bytes C2 85, so it becomes \xc2\x85.
      for (size_t k = 0; k < std::max<size_t>(length, 1); ++k)
        append_hex_escape(out, "\\x%02x", uint8_t(text[i + k]));
    } else if (length > 0) {
      append_hex_escape(out, "\\u%04x", unsigned(cp));
    } else {
      out += "\\ufffd";
    }
    i += std::max<size_t>(length, 1);
  }
  return out;
}

}  // namespace kw
