// Kelbus's side of the CyUSB transport (kelcommon/cyusb.h): the time-out it
// puts in every header.
#pragma once
#include <cstdint>

#include "kelcommon/cyusb.h"

namespace kelbus {

namespace cyusb = kelcommon::cyusb;

// Every request the library sends waits at most this long on the board.
constexpr uint32_t CyUSBTimeout = 42;

}  // namespace kelbus
