#include "base/peer_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kw {

namespace {

// The UTF-8 character that starts at text[i]: its code point and length in bytes;
// length 0 when the bytes there are no well-formed character.
struct Utf8Char {
  char32_t code_point;
  size_t length;
};

Utf8Char utf8_at(std::string_view text, size_t i) {
  const auto c = uint8_t(text[i]);
  if (c < 0x80) return {c, 1};
  size_t length;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    const auto next = uint8_t(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, length};
}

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
