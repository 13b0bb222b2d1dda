// UTF-8 as the wire and the desktop use it: well-formed characters only (no
// overlong forms, no UTF-16 surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kw {

// The character that starts at text[i]: its code point and length in bytes;
// length 0 when the bytes there are no well-formed character.
struct Utf8Char {
  char32_t code_point;
  size_t length;
};
Utf8Char utf8_at(std::string_view text, size_t i);

bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace kw
