// Decoding the board picture with libjpeg.
#pragma once
#include <QByteArray>
#include <QImage>

namespace setup {

// A JPEG's pixels as 24-bit RGB; a null image when the data is not a JPEG
// libjpeg can read, or is larger than kMaxJpegSide on a side.
inline constexpr int kMaxJpegSide = 8192;
QImage DecodeJpeg(const QByteArray& data);

}  // namespace setup
