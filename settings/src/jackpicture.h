// The DC jack's polarity symbol shown in the power panel: GND at the left,
// the jack in the middle, +9V at the right, centre positive.
#pragma once
#include <QImage>

namespace setup {

// 112 x 48 pixels, 24 bits a pixel.
QImage PowerJackPicture();

}  // namespace setup
