/*
 * Strict decoding of one character at a time; validation is the same decoder run from end to end.
 */
#include "base/utf8.h"

namespace kw {

// The caller keeps i below text.size(). E2 82 AC gives 2, then 0x82, then 0x20AC, with length 3.
Utf8Char utf8_at(std::string_view text, size_t i) {
  const auto c = uint8_t(text[i]);
  if (c < 0x80) return {c, 1};
  size_t length;
  char32_t cp;
  // C0 and C1 could only start overlong forms, so they fall through to the refusal.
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
  // Checked before the loop reads any continuation byte.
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

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_at(text, i).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace kw
