// The CyUSB kernel driver's control codes and transfer header (win/cyusb.h),
// and the time-out the library puts in every header.
#pragma once
#include <cstdint>

#include "win/cyusb.h"

namespace kelbus {

// Every request the library sends waits at most this long on the board.
constexpr uint32_t CyUSBTimeout = 42;

}  // namespace kelbus
