// The stylised drawing of a USB data-acquisition board that the setup guide
// shows: a board of the project's own design, its parts placed under the
// main window's highlight circles.
#pragma once
#include <QImage>

namespace setup {

// 600 x 510 pixels, 24 bits a pixel.
QImage DrawBoard();

}  // namespace setup
