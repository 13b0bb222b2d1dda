// The raster image formats the clipboard converts, known by their leading bytes.
// Only these are ever decoded: other image formats (SVG above all) can name files,
// recurse or inflate without bound, so they are never handed to a decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kw::platform {

struct RasterFormat {
  std::string_view name;   // the decoder's name for it
  std::string_view mime;   // the type a clipboard offers it under
  std::string_view magic;  // the leading bytes
  size_t tag_at = 0;       // where a second mark sits, for formats in a container
  std::string_view tag = {};
};

inline constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1A\n";
inline constexpr RasterFormat kPng = {"png", "image/png", kPngMagic};

inline constexpr RasterFormat kRasterFormats[] = {
    kPng,
    {"bmp", "image/bmp", "BM"},
    {"jpeg", "image/jpeg", "\xFF\xD8\xFF"},
    {"tiff", "image/tiff", std::string_view("II*\0", 4)},
    {"tiff", "image/tiff", std::string_view("MM\0*", 4)},
    {"gif", "image/gif", "GIF87a"},
    {"gif", "image/gif", "GIF89a"},
    {"webp", "image/webp", "RIFF", 8, "WEBP"},
};

inline bool has_bytes_at(std::span<const uint8_t> bytes, size_t at, std::string_view mark) {
  return bytes.size() >= at + mark.size() &&
         std::equal(mark.begin(), mark.end(), bytes.begin() + std::ptrdiff_t(at),
                    [](char m, uint8_t b) { return uint8_t(m) == b; });
}

inline bool is_png(std::span<const uint8_t> bytes) { return has_bytes_at(bytes, 0, kPngMagic); }

// The format the bytes begin with; none for anything else.
inline const RasterFormat* raster_format_of(std::span<const uint8_t> bytes) {
  for (const RasterFormat& format : kRasterFormats)
    if (has_bytes_at(bytes, 0, format.magic) &&
        (format.tag.empty() || has_bytes_at(bytes, format.tag_at, format.tag)))
      return &format;
  return nullptr;
}

// Whether a clipboard's MIME type is one of these formats.
inline bool is_raster_mime(std::string_view mime) {
  return std::any_of(std::begin(kRasterFormats), std::end(kRasterFormats),
                     [&](const RasterFormat& format) { return format.mime == mime; });
}

}  // namespace kw::platform
