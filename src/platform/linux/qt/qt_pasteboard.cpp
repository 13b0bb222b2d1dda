#include "platform/linux/qt/qt_pasteboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace kw::linux_platform {

namespace {

constexpr auto kPngMime = "image/png";
constexpr auto kImageMimePrefix = "image/";

std::vector<uint8_t> bytes_of(const QByteArray& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.constData()),
          reinterpret_cast<const uint8_t*>(bytes.constData()) + bytes.size()};
}

std::optional<QImage> decode(std::span<const uint8_t> encoded) {
  QImage image;
  if (!image.loadFromData(QByteArrayView(encoded.data(), qsizetype(encoded.size()))))
    return std::nullopt;
  return image;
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
      // An image put here by Qt (ours included) is offered as an image object.
      if (mime->hasImage()) return encode_png(qvariant_cast<QImage>(mime->imageData()));
      return std::nullopt;
    case platform::PasteboardType::OtherImage:
      // The first image format offered, in the owner's order of preference.
      for (const QString& format : mime->formats())
        if (format.startsWith(kImageMimePrefix) && format != kPngMime)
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

bool QtPasteboard::write_image(std::span<const uint8_t> encoded) {
  auto image = decode(encoded);
  if (!image) return false;
  // Setting the image replaces everything the clipboard held.
  change([&] { clipboard_.setImage(*image, QClipboard::Clipboard); });
  return true;
}

std::optional<std::vector<uint8_t>> QtPasteboard::png_from_image_data(
    std::span<const uint8_t> encoded) {
  auto image = decode(encoded);
  return image ? encode_png(*image) : std::nullopt;
}

}  // namespace kw::linux_platform
