// The general clipboard. The change count moves on every change, by anyone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::platform {

// PNG, or image data in another raster format the clipboard offers (one of
// kRasterFormats in platform/raster_formats.h: TIFF, BMP, JPEG...).
enum class PasteboardType { Png, OtherImage };

// An image decoded from a file, ready to be put on the clipboard by set_image.
class DecodedImage {
 public:
  virtual ~DecodedImage() = default;
};

struct ImageDecoding {
  // NotPng: the file does not begin with the PNG signature and nothing of it was
  // read further; NotAnImage: it does, but does not decode.
  enum class Outcome { Decoded, NotPng, NotAnImage, TooLarge };
  Outcome outcome = Outcome::NotAnImage;
  uint32_t width = 0, height = 0;       // as the file says; 0 where it says nothing
  std::unique_ptr<DecodedImage> image;  // Decoded only
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual int64_t change_count() = 0;
  virtual std::optional<std::string> string() = 0;  // plain text as UTF-8, none without text
  virtual std::optional<std::vector<uint8_t>> data(PasteboardType type) = 0;
  virtual void clear_contents() = 0;
  virtual bool set_string(std::string_view utf8) = 0;
  // Decodes the PNG file on the calling thread, any thread, touching no clipboard.
  // Only PNG, judged by the content whatever the name says, and only by the PNG
  // decoder: a file in any other format is NotPng. The size is read from the
  // header first: an image that would decode to more than max_pixels pixels of
  // 4 bytes (deeper pixels count accordingly) is TooLarge, and nothing of it is
  // decoded.
  virtual ImageDecoding decode_image_file(const std::string& path, uint64_t max_pixels) = 0;
  // Clears the clipboard and puts on it an image that this pasteboard decoded.
  virtual void set_image(std::unique_ptr<DecodedImage> image) = 0;
  // Re-encodes image data in one of kRasterFormats (for example TIFF or JPEG), told
  // by its leading bytes and decoded by that format's decoder alone, as PNG; none
  // for any other data or when it does not decode.
  virtual std::optional<std::vector<uint8_t>> png_from_image_data(
      std::span<const uint8_t> encoded) = 0;
};

}  // namespace kw::platform
