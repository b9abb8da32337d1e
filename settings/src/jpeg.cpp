#include "jpeg.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace setup {
namespace {

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the decoder. Only plain data lives between the two points.
struct TJpegError {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void ErrorExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<TJpegError*>(info->err)->back, 1);
}

void NoMessages(j_common_ptr) {}

// Reads the picture into image, which the caller has sized from the header.
bool Decode(jpeg_decompress_struct& info, QImage& image) {
  for (JDIMENSION row = 0; info.output_scanline < info.output_height; row = info.output_scanline) {
    JSAMPROW line = image.scanLine(static_cast<int>(row));
    if (jpeg_read_scanlines(&info, &line, 1) != 1) return false;
  }
  return true;
}

// The decoder's state lives in the caller's frame, so nothing that the jump
// back from an error passes over has a destructor or is left indeterminate.
struct TJpegDecoder {
  jpeg_decompress_struct info{};
  TJpegError error{};
};

bool DecodeInto(TJpegDecoder& d, const QByteArray& data, QImage& image) {
  d.info.err = jpeg_std_error(&d.error.manager);
  d.error.manager.error_exit = ErrorExit;
  d.error.manager.output_message = NoMessages;
  if (setjmp(d.error.back) != 0) {
    jpeg_destroy_decompress(&d.info);
    return false;
  }
  jpeg_create_decompress(&d.info);
  jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(data.constData()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d.info, TRUE);
  d.info.out_color_space = JCS_RGB;
  if (d.info.image_width > kMaxJpegSide || d.info.image_height > kMaxJpegSide) {
    jpeg_destroy_decompress(&d.info);
    return false;
  }
  jpeg_start_decompress(&d.info);
  image = QImage(static_cast<int>(d.info.output_width), static_cast<int>(d.info.output_height),
                 QImage::Format_RGB888);
  const bool whole = !image.isNull() && d.info.output_components == 3 && Decode(d.info, image);
  if (whole) jpeg_finish_decompress(&d.info);
  // A damaged picture decodes with warnings (a short file ends in grey): refuse it.
  const bool clean = whole && d.error.manager.num_warnings == 0;
  jpeg_destroy_decompress(&d.info);
  return clean;
}

}  // namespace

QImage DecodeJpeg(const QByteArray& data) {
  if (data.isEmpty()) return {};
  TJpegDecoder decoder;
  QImage image;
  if (!DecodeInto(decoder, data, image)) return {};
  return image;
}

}  // namespace setup
