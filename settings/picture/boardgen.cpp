// Writes the board drawing as the baseline JPEG (600 x 510, three 8-bit
// components) the setup guide carries:
//   settings_boardgen settings/picture/board.jpg
#include <QImage>

#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "boarddrawing.h"

namespace {

bool WriteJpeg(const QImage& image, const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), &std::fclose);
  if (!file) return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);  // errors end the program: nothing to undo
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file.get());
  info.image_width = static_cast<JDIMENSION>(image.width());
  info.image_height = static_cast<JDIMENSION>(image.height());
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // baseline, Huffman tables of the standard
  jpeg_set_quality(&info, 92, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uchar*>(image.constScanLine(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  if (!WriteJpeg(setup::DrawBoard(), argv[1])) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
