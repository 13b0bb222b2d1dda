// The general clipboard. The change count moves on every change, by anyone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::platform {

// PNG, or image data in another format the clipboard offers (TIFF, BMP, JPEG...).
enum class PasteboardType { Png, OtherImage };

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual int64_t change_count() = 0;
  virtual std::optional<std::string> string() = 0;  // plain text as UTF-8, none without text
  virtual std::optional<std::vector<uint8_t>> data(PasteboardType type) = 0;
  virtual void clear_contents() = 0;
  virtual bool set_string(std::string_view utf8) = 0;
  // Decodes the bytes as an image; when they decode, the clipboard is cleared and
  // holds that image. Bytes that are no image leave the clipboard alone (false).
  virtual bool write_image(std::span<const uint8_t> encoded) = 0;
  // Re-encodes image data (for example TIFF or JPEG) as PNG; none when it does not decode.
  virtual std::optional<std::vector<uint8_t>> png_from_image_data(
      std::span<const uint8_t> encoded) = 0;
};

}  // namespace kw::platform
