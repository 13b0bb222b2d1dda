// The general clipboard on QClipboard; main thread only, but for decode_image_file
// and png_from_image_data, which any thread may call and which need no
// QGuiApplication. Images are decoded only by the decoder of the raster format
// their bytes begin with, never by content sniffing across Qt's plug-ins. The change count moves on every change Qt reports for
// the clipboard, ours and other programs' alike.
#pragma once

#include <QMetaObject>

#include "platform/pasteboard.h"

class QClipboard;

namespace kw::linux_platform {

class QtPasteboard : public platform::Pasteboard {
 public:
  QtPasteboard();
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  int64_t change_count() override { return count_; }
  std::optional<std::string> string() override;
  std::optional<std::vector<uint8_t>> data(platform::PasteboardType type) override;
  void clear_contents() override;
  bool set_string(std::string_view utf8) override;
  platform::ImageDecoding decode_image_file(const std::string& path,
                                            uint64_t max_pixels) override;
  void set_image(std::unique_ptr<platform::DecodedImage> image) override;
  std::optional<std::vector<uint8_t>> png_from_image_data(
      std::span<const uint8_t> encoded) override;

 private:
  template <class Change>
  void change(Change&& make_change);

  QClipboard& clipboard_;
  int64_t count_ = 0;
  QMetaObject::Connection watch_;
};

}  // namespace kw::linux_platform
