// Feeds arbitrary bytes to the real Qt pasteboard's decoders: as a dropped file
// (decode_image_file on a file of those bytes, with the bridge's pixel limit, as
// the Host decodes a drop) and as clipboard image data (png_from_image_data, as
// the Sender converts it). Neither may crash, hang or allocate past the limit;
// only bytes that begin with the PNG signature ever decode as a drop, and only
// bytes of a raster format ever convert, always to a PNG. A PNG input is also
// decoded with its chunks' checksums made right, so mutations get past libpng's
// first check and into the decoder.
#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "bridge/server_limits.h"
#include "platform/linux/qt/qt_pasteboard.h"
#include "platform/raster_formats.h"

namespace {

using Outcome = kw::platform::ImageDecoding::Outcome;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pasteboard decode invariant violated: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The bytes with every whole PNG chunk's CRC set to match its type and data.
std::vector<uint8_t> with_chunk_crcs_fixed(std::span<const uint8_t> png) {
  constexpr size_t kLengthAndType = 8, kCrc = 4;
  std::vector<uint8_t> fixed(png.begin(), png.end());
  size_t at = kw::platform::kPngMagic.size();
  while (fixed.size() - at >= kLengthAndType + kCrc) {
    uint64_t length = kw::load_be32(fixed.data() + at);
    if (length > fixed.size() - at - kLengthAndType - kCrc) break;
    uint8_t* type = fixed.data() + at + 4;
    uLong crc = crc32(0, type, uInt(4 + length));
    kw::store_be32(type + 4 + length, uint32_t(crc));
    at += kLengthAndType + length + kCrc;
  }
  return fixed;
}

// The pasteboard needs an application for its clipboard; the decoders do not,
// but they are reached through it. The file is rewritten for every input.
struct Harness {
  Harness() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QGuiApplication>(argc, argv);
    pasteboard = std::make_unique<kw::linux_platform::QtPasteboard>();
    std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                          "/kw-pasteboard-decode-fuzz-XXXXXX";
    fd = mkstemp(pattern.data());
    check(fd >= 0, "no file for the drop");
    path = pattern;
  }
  ~Harness() {
    close(fd);
    unlink(path.c_str());
  }

  void write_drop(std::span<const uint8_t> bytes) {
    bool written = ftruncate(fd, 0) == 0 &&
                   pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    check(written, "the drop was not written");
  }

  int argc = 1;
  char name[32] = "pasteboard_decode_fuzz";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<kw::linux_platform::QtPasteboard> pasteboard;
  std::string path;
  int fd = -1;
};

Harness& harness() {
  static Harness h;  // lives for the whole run; the fuzzer never returns from main
  return h;
}

void decode_as_drop(Harness& h, std::span<const uint8_t> bytes) {
  h.write_drop(bytes);
  auto drop = h.pasteboard->decode_image_file(h.path, kw::kBridgeMaxClipboardImagePixels);
  if (!kw::platform::is_png(bytes)) check(drop.outcome == Outcome::NotPng, "not a PNG, yet read");
  check((drop.image != nullptr) == (drop.outcome == Outcome::Decoded), "an image without decoding");
  if (drop.outcome == Outcome::Decoded)
    check(uint64_t(drop.width) * drop.height <= kw::kBridgeMaxClipboardImagePixels,
          "decoded past the pixel limit");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  std::span<const uint8_t> bytes(data, size);
  decode_as_drop(h, bytes);
  if (kw::platform::is_png(bytes)) decode_as_drop(h, with_chunk_crcs_fixed(bytes));

  auto png = h.pasteboard->png_from_image_data(bytes);
  if (!kw::platform::raster_format_of(bytes)) check(!png, "converted data of no raster format");
  if (png) check(kw::platform::is_png(*png), "converted to something not a PNG");
  return 0;
}
