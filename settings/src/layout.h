// Where the parts of the board sit on its 600 x 510 picture: the main window
// puts its highlight circles here, and the picture generator draws the parts
// under them.
#pragma once

namespace setup::layout {

struct TSpot {
  int left, top, width, height;
};

inline constexpr int kPictureWidth = 600;
inline constexpr int kPictureHeight = 510;

inline constexpr TSpot kPowerJumper{25, 275, 55, 33};
inline constexpr TSpot kUSB{16, 191, 87, 72};
inline constexpr TSpot kDCIn{8, 377, 79, 53};
inline constexpr TSpot kLed{21, 98, 65, 25};
inline constexpr TSpot kSubUSB{34, 130, 51, 26};
inline constexpr TSpot kMainConn{496, 72, 105, 369};

}  // namespace setup::layout
