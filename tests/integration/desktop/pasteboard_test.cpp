#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// A PNG of the given size whose pixels are all zero: rows of zeros compress to
// almost nothing, so a file of a few hundred KB can decode to over 100 MiB.
// color_type 2 is RGB, 6 RGBA.
std::vector<uint8_t> blank_png(uint32_t width, uint32_t height, uint8_t bit_depth,
                               uint8_t color_type) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&png](const char* type, const std::vector<uint8_t>& data) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(data.size() >> shift));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, png.data() + start, uInt(png.size() - start));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(crc >> shift));
  };
  std::vector<uint8_t> header;
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(uint8_t(v >> shift));
  header.insert(header.end(), {bit_depth, color_type, 0, 0, 0});
  chunk("IHDR", header);

  size_t channels = color_type == 6 ? 4 : 3;
  std::vector<uint8_t> row(1 + width * channels * bit_depth / 8, 0);  // filter byte, pixels
  std::vector<uint8_t> idat, out(1 << 16);
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  for (uint32_t y = 0; y <= height; ++y) {
    bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    int result;
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return png;
}

std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const std::vector<uint8_t> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// One white pixel; Qt writes no GIF.
const std::vector<uint8_t> kGif = {'G',  'I',  'F',  '8',  '9',  'a',  1,    0,    1,    0,
                                   0x80, 0,    0,    0xFF, 0xFF, 0xFF, 0,    0,    0,    ',',
                                   0,    0,    0,    0,    1,    0,    1,    0,    0,    2,
                                   2,    0x44, 0x01, 0,    ';'};

std::vector<uint8_t> svg(std::string_view body) {
  return text_bytes(
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
      R"(width="10" height="10">)" +
      std::string(body) + "</svg>");
}
constexpr std::string_view kSquare = R"(<rect width="10" height="10" fill="red"/>)";

// An SVG whose picture is the file at `path`: decoding it opens that file.
std::vector<uint8_t> svg_naming(const std::string& path) {
  return svg(R"(<image width="10" height="10" xlink:href=")" + path + R"("/>)");
}

std::vector<uint8_t> gzipped(const std::vector<uint8_t>& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip
  std::vector<uint8_t> out(deflateBound(&z, uLong(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The process's resident high-water mark in KiB, after bringing it down to the
// current size; then the growth since.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class PasteboardTest : public testing::Test {
 protected:
  void SetUp() override { QGuiApplication::clipboard()->clear(); }

  // The bytes in a file of their own, as the bridge hands a drop over.
  std::string file_with(const std::vector<uint8_t>& bytes) {
    files_.push_back(std::make_unique<QTemporaryFile>());
    QTemporaryFile& file = *files_.back();
    EXPECT_TRUE(file.open());
    file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    file.close();
    return file.fileName().toStdString();
  }

  QtPasteboard pasteboard_;
  std::vector<std::unique_ptr<QTemporaryFile>> files_;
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

// The bridge decodes a drop on one of its threads and sets it on the main thread.
TEST_F(PasteboardTest, ImagesDecodedOffTheMainThreadGoOnTheClipboard) {
  using Outcome = platform::ImageDecoding::Outcome;
  pasteboard_.set_string("kept");
  int64_t before = pasteboard_.change_count();
  auto decode_elsewhere = [&](const std::vector<uint8_t>& bytes) {
    std::string path = file_with(bytes);
    return std::async(std::launch::async,
                      [&, path] { return pasteboard_.decode_image_file(path, 1000); })
        .get();
  };
  auto junk = decode_elsewhere({0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5});
  EXPECT_EQ(junk.outcome, Outcome::NotPng);
  EXPECT_EQ(pasteboard_.string(), "kept");
  EXPECT_EQ(pasteboard_.change_count(), before);

  auto image = decode_elsewhere(encoded(sample_image(), "PNG"));
  ASSERT_EQ(image.outcome, Outcome::Decoded);
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(pasteboard_.change_count(), before) << "decoding alone changes nothing";
  pasteboard_.set_image(std::move(image.image));
  EXPECT_GT(pasteboard_.change_count(), before);
  EXPECT_EQ(pasteboard_.string(), std::nullopt);  // the image replaced the text
  auto png = pasteboard_.data(PasteboardType::Png);
  ASSERT_TRUE(png);
  EXPECT_TRUE(is_png(*png));
  EXPECT_EQ(decoded(*png), sample_image());
}

// A small file that would decode to a huge image is refused from its header:
// nothing of it is decoded, so memory stays where it was. Deeper pixels count
// for more.
TEST_F(PasteboardTest, ImagesOverThePixelLimitAreRefusedBeforeDecoding) {
  using Outcome = platform::ImageDecoding::Outcome;
  constexpr long kUndecodedKiB = 16 * 1024;  // far below the 120 MiB of the decoded image
  const std::string bomb = file_with(blank_png(5600, 5600, 8, 2));  // RGB, decodes to 120 MiB
  const std::string deep = file_with(blank_png(3000, 3000, 16, 6));  // 9 MP of 8 bytes
  struct Case {
    const char* name;
    const std::string& path;
    uint64_t max_pixels;
    Outcome outcome;
  };
  const Case cases[] = {
      {"over the limit", bomb, 24'000'000, Outcome::TooLarge},
      {"16-bit channels count twice", deep, 12'000'000, Outcome::TooLarge},
      {"within the limit", bomb, 32'000'000, Outcome::Decoded},
  };
  for (const auto& c : cases) {
    long base = reset_peak_kib();
    auto result = pasteboard_.decode_image_file(c.path, c.max_pixels);
    long growth = reset_peak_kib() - base;
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::TooLarge) {
      EXPECT_LT(growth, kUndecodedKiB) << c.name;
      EXPECT_GT(result.width * result.height, 0u) << c.name << ": the size is reported";
    }
  }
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


// A drop is decoded only as PNG, judged by its content: the name counts for
// nothing, and no other decoder ever sees the file, so an SVG can neither name a
// file (itself, a terminal, a pipe nobody writes) nor inflate. Each decode must
// end within a few seconds; one that opened the pipe is let go and fails.
TEST_F(PasteboardTest, DroppedFilesDecodeOnlyAsPng) {
  using Outcome = platform::ImageDecoding::Outcome;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto in_dir = [&](const char* name) { return dir.filePath(name).toStdString(); };
  const std::string pipe = in_dir("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<uint8_t> png = encoded(sample_image(), "PNG");
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    Outcome outcome;
  };
  const Case cases[] = {
      {"drop.png", png, Outcome::Decoded},
      {"renamed.jpg", png, Outcome::Decoded},
      {"renamed.svg", png, Outcome::Decoded},
      {"drawing.svg", svg(kSquare), Outcome::NotPng},
      {"drawing.png", svg(kSquare), Outcome::NotPng},
      {"drawing.svgz", gzipped(svg(kSquare)), Outcome::NotPng},
      {"self.svg", svg_naming(in_dir("self.svg")), Outcome::NotPng},
      {"tty.svg", svg_naming("/dev/tty"), Outcome::NotPng},
      {"stdin.svg", svg_naming("/proc/self/fd/0"), Outcome::NotPng},
      {"pipe.svg", svg_naming(pipe), Outcome::NotPng},
      {"photo.jpg", encoded(sample_image(), "JPEG"), Outcome::NotPng},
      {"picture.bmp", encoded(sample_image(), "BMP"), Outcome::NotPng},
      {"garbage.png", text_bytes("no image at all, just some words"), Outcome::NotPng},
      {"empty.png", {}, Outcome::NotPng},
      {"signed-svg.png", joined(kPngSignature, svg_naming(pipe)), Outcome::NotAnImage},
      {"truncated.png", {png.begin(), png.begin() + 40}, Outcome::NotAnImage},
  };
  for (const auto& c : cases) {
    const std::string path = in_dir(c.file);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    auto decoding = std::async(std::launch::async,
                               [&] { return pasteboard_.decode_image_file(path, 1000); });
    if (decoding.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.file << ": the decode still runs";
      close(open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets a reader of the pipe go
    }
    auto result = decoding.get();
    EXPECT_EQ(result.outcome, c.outcome) << c.file;
    EXPECT_EQ(result.image != nullptr, c.outcome == Outcome::Decoded) << c.file;
    if (c.outcome == Outcome::Decoded) {
      EXPECT_EQ(result.width, 4u) << c.file;
      EXPECT_EQ(result.height, 3u) << c.file;
    }
  }
}

// The Sender converts clipboard data of the raster formats alone, each told by its
// leading bytes and read by its own decoder; SVG, or anything posing behind a
// raster signature, is refused. Lossy formats keep the size, the others every pixel.
TEST_F(PasteboardTest, ImageDataConvertsFromRasterFormatsOnly) {
  enum class Kept { Pixels, Size, Nothing };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Kept kept;
    QSize size = sample_image().size();
  };
  const std::vector<uint8_t> svg_square = svg(kSquare);
  const Case cases[] = {
      {"PNG", encoded(sample_image(), "PNG"), Kept::Pixels},
      {"BMP", encoded(sample_image(), "BMP"), Kept::Pixels},
      {"TIFF", encoded(sample_image(), "TIFF"), Kept::Pixels},
      {"JPEG", encoded(sample_image(), "JPEG"), Kept::Size},
      {"WebP", encoded(sample_image(), "WEBP"), Kept::Size},
      {"GIF", kGif, Kept::Size, QSize(1, 1)},
      {"SVG", svg_square, Kept::Nothing},
      {"SVGZ", gzipped(svg_square), Kept::Nothing},
      {"SVG behind a BMP signature", joined(text_bytes("BM"), svg_square), Kept::Nothing},
      {"SVG behind a GIF signature", joined(text_bytes("GIF89a"), svg_square), Kept::Nothing},
      {"SVG behind a PNG signature", joined(kPngSignature, svg_square), Kept::Nothing},
      {"garbage", text_bytes("no image at all, just some words"), Kept::Nothing},
      {"nothing", {}, Kept::Nothing},
  };
  for (const auto& c : cases) {
    auto png = pasteboard_.png_from_image_data(c.bytes);
    if (c.kept == Kept::Nothing) {
      EXPECT_EQ(png, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(png) << c.name;
    EXPECT_TRUE(is_png(*png)) << c.name;
    EXPECT_EQ(decoded(*png).size(), c.size) << c.name;
    if (c.kept == Kept::Pixels) {
      EXPECT_EQ(decoded(*png), sample_image()) << c.name;
    }
  }
}

// Another program's clipboard as the platform's container presents it (as X11's
// does): data under the MIME types offered, and on request an image object
// decoded from the first image type, whatever it is.
class ForeignMimeData : public QMimeData {
 public:
  static constexpr auto kImageObject = "application/x-qt-image";
  QStringList formats() const override { return QMimeData::formats() << kImageObject; }
  bool hasFormat(const QString& mime) const override { return formats().contains(mime); }
  mutable int images_decoded = 0;

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != kImageObject) return QMimeData::retrieveData(mime, type);
    ++images_decoded;
    for (const QString& format : QMimeData::formats())
      if (format.startsWith("image/")) return QImage::fromData(data(format));
    return {};
  }
};

// Only raster types are taken from another program, as the bytes it offers, and
// none of its data is decoded there: an SVG offered alone gives no image at all.
TEST_F(PasteboardTest, ForeignClipboardImagesAreTakenAsRasterDataOnly) {
  const std::vector<uint8_t> bmp = encoded(sample_image(), "BMP");
  const std::vector<uint8_t> svg_square = svg(kSquare);
  auto as_array = [](const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<uint8_t>>> offered;
    std::optional<std::vector<uint8_t>> other_image;
  };
  const Case cases[] = {
      {"SVG alone", {{"image/svg+xml", svg_square}}, std::nullopt},
      {"SVG compressed", {{"image/svg+xml-compressed", gzipped(svg_square)}}, std::nullopt},
      {"SVG before BMP",
       {{"image/svg+xml", svg_square}, {"image/x-portable-anymap", text_bytes("P1 1 1 0")},
        {"image/bmp", bmp}},
       bmp},
  };
  for (const auto& c : cases) {
    auto* mime = new ForeignMimeData;
    for (const auto& [type, bytes] : c.offered) mime->setData(type, as_array(bytes));
    QGuiApplication::clipboard()->setMimeData(mime);
    ASSERT_EQ(QGuiApplication::clipboard()->mimeData(), mime) << c.name;
    EXPECT_EQ(pasteboard_.data(PasteboardType::Png), std::nullopt) << c.name;
    EXPECT_EQ(pasteboard_.data(PasteboardType::OtherImage), c.other_image) << c.name;
    EXPECT_EQ(mime->images_decoded, 0) << c.name;
  }
}

}  // namespace
}  // namespace kw::linux_platform
