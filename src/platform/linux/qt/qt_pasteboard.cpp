#include "platform/linux/qt/qt_pasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <algorithm>
#include <typeinfo>

#include "platform/raster_formats.h"

namespace kw::linux_platform {

namespace {

constexpr QLatin1StringView kPngMime(platform::kPng.mime.data(), platform::kPng.mime.size());
constexpr uint64_t kBitsPerCountedPixel = 32;
constexpr uint64_t kBytesPerMiB = 1024 * 1024;

struct QtDecodedImage : platform::DecodedImage {
  explicit QtDecodedImage(QImage decoded) : image(std::move(decoded)) {}
  QImage image;
};

std::vector<uint8_t> bytes_of(const QByteArray& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.constData()),
          reinterpret_cast<const uint8_t*>(bytes.constData()) + bytes.size()};
}

std::span<const uint8_t> view_of(const QByteArray& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

// A reader of `device` by the named format's decoder and no other, whatever the
// bytes or a file name say: Qt would otherwise hand data that decoder refuses to
// every plug-in in turn, SVG's among them.
class OnlyDecoder {
 public:
  OnlyDecoder(QIODevice& device, std::string_view format)
      : reader(&device, QByteArray(format.data(), qsizetype(format.size()))) {
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
  }
  QImageReader reader;
};

// Decoded by the decoder of the raster format the bytes begin with; none for
// bytes in no such format.
std::optional<QImage> decode_raster(std::span<const uint8_t> encoded) {
  const platform::RasterFormat* format = platform::raster_format_of(encoded);
  if (!format) return std::nullopt;
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(encoded.data()),
                                             qsizetype(encoded.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  OnlyDecoder decoder(buffer, format->name);
  QImage image;
  if (!decoder.reader.read(&image)) return std::nullopt;
  return image;
}

// An image object is read only from a container this process filled: the
// platform's container for another program's clipboard makes one by decoding
// whatever image data it offers, by content and with any plug-in.
bool holds_own_image(const QMimeData& mime) {
  return typeid(mime) == typeid(QMimeData) && mime.hasImage();
}

std::optional<std::vector<uint8_t>> encode_png(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (image.isNull() || !image.save(&buffer, "PNG")) return std::nullopt;
  return bytes_of(png);
}

}  // namespace

QtPasteboard::QtPasteboard()
    : clipboard_(*QGuiApplication::clipboard()),
      watch_(QObject::connect(&clipboard_, &QClipboard::dataChanged, [this] { ++count_; })) {}

QtPasteboard::~QtPasteboard() { QObject::disconnect(watch_); }

// Qt reports our own changes synchronously on X11 and offscreen; where it would
// not, the count still moves for the change we just made.
template <class Change>
void QtPasteboard::change(Change&& make_change) {
  int64_t before = count_;
  make_change();
  if (count_ == before) ++count_;
}

std::optional<std::string> QtPasteboard::string() {
  const QMimeData* mime = clipboard_.mimeData(QClipboard::Clipboard);
  if (!mime || !mime->hasText()) return std::nullopt;
  return mime->text().toStdString();
}

std::optional<std::vector<uint8_t>> QtPasteboard::data(platform::PasteboardType type) {
  const QMimeData* mime = clipboard_.mimeData(QClipboard::Clipboard);
  if (!mime) return std::nullopt;
  switch (type) {
    case platform::PasteboardType::Png:
      if (mime->hasFormat(kPngMime)) return bytes_of(mime->data(kPngMime));
      // An image put here in this process (ours included) is an image object.
      if (holds_own_image(*mime)) return encode_png(qvariant_cast<QImage>(mime->imageData()));
      return std::nullopt;
    case platform::PasteboardType::OtherImage:
      // The first raster format offered, in the owner's order of preference.
      for (const QString& format : mime->formats())
        if (format != kPngMime && platform::is_raster_mime(format.toStdString()))
          return bytes_of(mime->data(format));
      return std::nullopt;
  }
  return std::nullopt;
}

void QtPasteboard::clear_contents() {
  change([&] { clipboard_.clear(QClipboard::Clipboard); });
}

bool QtPasteboard::set_string(std::string_view utf8) {
  change([&] {
    clipboard_.setText(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())),
                       QClipboard::Clipboard);
  });
  return true;
}

platform::ImageDecoding QtPasteboard::decode_image_file(const std::string& path,
                                                        uint64_t max_pixels) {
  using Outcome = platform::ImageDecoding::Outcome;
  platform::ImageDecoding result;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return result;
  // The content decides, whatever the name says.
  if (!platform::is_png(view_of(file.peek(qint64(platform::kPngMagic.size()))))) {
    result.outcome = Outcome::NotPng;
    return result;
  }
  OnlyDecoder decoder(file, platform::kPng.name);
  QImageReader& reader = decoder.reader;
  // Qt's own check, for an image whose header gives no size: a decode that would
  // allocate more than the limit fails instead.
  reader.setAllocationLimit(int((max_pixels * kBitsPerCountedPixel / 8 + kBytesPerMiB - 1) /
                                kBytesPerMiB));
  QSize size = reader.size();
  if (size.isValid()) {
    result.width = uint32_t(size.width());
    result.height = uint32_t(size.height());
    // The limit is on pixels; pixels deeper than 4 bytes count for more.
    QImage::Format format = reader.imageFormat();
    uint64_t bits = format == QImage::Format_Invalid
                        ? kBitsPerCountedPixel
                        : std::max<uint64_t>(kBitsPerCountedPixel,
                                             QImage::toPixelFormat(format).bitsPerPixel());
    uint64_t pixels = uint64_t(result.width) * result.height;
    if (pixels * bits / kBitsPerCountedPixel > max_pixels) {
      result.outcome = Outcome::TooLarge;
      return result;
    }
  }
  QImage image;
  if (!reader.read(&image)) return result;
  result.outcome = Outcome::Decoded;
  result.width = uint32_t(image.width());
  result.height = uint32_t(image.height());
  result.image = std::make_unique<QtDecodedImage>(std::move(image));
  return result;
}

void QtPasteboard::set_image(std::unique_ptr<platform::DecodedImage> image) {
  auto& decoded = static_cast<QtDecodedImage&>(*image);
  // Setting the image replaces everything the clipboard held.
  change([&] { clipboard_.setImage(decoded.image, QClipboard::Clipboard); });
}

std::optional<std::vector<uint8_t>> QtPasteboard::png_from_image_data(
    std::span<const uint8_t> encoded) {
  auto image = decode_raster(encoded);
  return image ? encode_png(*image) : std::nullopt;
}

}  // namespace kw::linux_platform
