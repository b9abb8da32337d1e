// Settings: the board picture's JPEG data, decoded with libjpeg.
#include "jpeg.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes are copied into a QByteArray for the decoder.
  const QImage image =
      setup::DecodeJpeg(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  // A null image is a refusal, and it is left unchecked.
  if (image.isNull()) return 0;
  // Every decoded picture is bounded by setup::kMaxJpegSide on both sides.
  kelfuzz::Require(image.width() <= setup::kMaxJpegSide && image.height() <= setup::kMaxJpegSide,
                   "a picture is at most the largest side");
  kelfuzz::Require(image.format() == QImage::Format_RGB888, "a picture comes as 24-bit RGB");
  return 0;
}
