#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include "platform/linux/qt/qt_pasteboard.h"

namespace kw::linux_platform {
namespace {

using platform::PasteboardType;

std::vector<uint8_t> encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return {bytes.begin(), bytes.end()};
}

QImage sample_image() {
  QImage image(4, 3, QImage::Format_ARGB32);
  image.fill(QColor(200, 30, 40));
  image.setPixelColor(1, 2, QColor(10, 220, 30));
  return image;
}

QImage decoded(const std::vector<uint8_t>& bytes) {
  QImage image;
  image.loadFromData(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  return image.convertToFormat(QImage::Format_ARGB32);
}

bool is_png(const std::vector<uint8_t>& bytes) {
  constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes.size() > 8 && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

class PasteboardTest : public testing::Test {
 protected:
  void SetUp() override { QGuiApplication::clipboard()->clear(); }
  QtPasteboard pasteboard_;
};

TEST_F(PasteboardTest, TextSetReadAndCleared) {
  EXPECT_EQ(pasteboard_.string(), std::nullopt);
  EXPECT_TRUE(pasteboard_.set_string("Grüße from the Sender"));
  EXPECT_EQ(pasteboard_.string(), "Grüße from the Sender");
  EXPECT_EQ(pasteboard_.data(PasteboardType::Png), std::nullopt);
  pasteboard_.clear_contents();
  EXPECT_EQ(pasteboard_.string(), std::nullopt);
}

TEST_F(PasteboardTest, ChangeCountMovesOnEveryChangeByAnyone) {
  int64_t count = pasteboard_.change_count();
  auto moved = [&] {
    int64_t now = pasteboard_.change_count();
    bool result = now > count;
    count = now;
    return result;
  };
  pasteboard_.set_string("ours");
  EXPECT_TRUE(moved());
  pasteboard_.set_string("ours");  // the same text again is a new copy
  EXPECT_TRUE(moved());
  QGuiApplication::clipboard()->setText("someone else's");
  EXPECT_TRUE(moved());
  EXPECT_EQ(pasteboard_.string(), "someone else's");
  pasteboard_.clear_contents();
  EXPECT_TRUE(moved());
  pasteboard_.string();
  pasteboard_.data(PasteboardType::Png);
  EXPECT_FALSE(moved());
}

TEST_F(PasteboardTest, WriteImageTakesOnlyBytesThatDecode) {
  pasteboard_.set_string("kept");
  int64_t before = pasteboard_.change_count();
  const std::vector<uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
  EXPECT_FALSE(pasteboard_.write_image(junk));
  EXPECT_EQ(pasteboard_.string(), "kept");
  EXPECT_EQ(pasteboard_.change_count(), before);

  EXPECT_TRUE(pasteboard_.write_image(encoded(sample_image(), "PNG")));
  EXPECT_GT(pasteboard_.change_count(), before);
  EXPECT_EQ(pasteboard_.string(), std::nullopt);  // the image replaced the text
  auto png = pasteboard_.data(PasteboardType::Png);
  ASSERT_TRUE(png);
  EXPECT_TRUE(is_png(*png));
  EXPECT_EQ(decoded(*png), sample_image());
}

// Another program's image arrives as raw data under its MIME type.
TEST_F(PasteboardTest, OfferedImageDataIsReturnedAsIs) {
  const std::vector<uint8_t> png = encoded(sample_image(), "PNG");
  const std::vector<uint8_t> tiff = encoded(sample_image(), "TIFF");
  auto* mime = new QMimeData;
  mime->setData("image/png", QByteArray(reinterpret_cast<const char*>(png.data()), png.size()));
  mime->setData("image/tiff", QByteArray(reinterpret_cast<const char*>(tiff.data()), tiff.size()));
  QGuiApplication::clipboard()->setMimeData(mime);
  EXPECT_EQ(pasteboard_.data(PasteboardType::Png), png);
  EXPECT_EQ(pasteboard_.data(PasteboardType::OtherImage), tiff);

  const std::vector<uint8_t> bmp = encoded(sample_image(), "BMP");
  mime = new QMimeData;
  mime->setData("image/bmp", QByteArray(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
  QGuiApplication::clipboard()->setMimeData(mime);
  EXPECT_EQ(pasteboard_.data(PasteboardType::OtherImage), bmp);
  EXPECT_EQ(decoded(*pasteboard_.png_from_image_data(bmp)), sample_image());

  pasteboard_.set_string("text only");
  EXPECT_EQ(pasteboard_.data(PasteboardType::OtherImage), std::nullopt);
}

TEST_F(PasteboardTest, PngFromImageDataReencodesAnyImage) {
  auto png = pasteboard_.png_from_image_data(encoded(sample_image(), "TIFF"));
  ASSERT_TRUE(png);
  EXPECT_TRUE(is_png(*png));
  EXPECT_EQ(decoded(*png), sample_image());

  const std::vector<uint8_t> junk = {'I', 'I', 0x2A, 0x00, 9, 9, 9, 9, 9};
  EXPECT_EQ(pasteboard_.png_from_image_data(junk), std::nullopt);
  EXPECT_EQ(pasteboard_.png_from_image_data({}), std::nullopt);
}

}  // namespace
}  // namespace kw::linux_platform
