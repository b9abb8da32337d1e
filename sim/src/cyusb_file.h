// Files on a board's CyUSB path: the CyUSB driver's control codes, decoded
// into requests on the board.
#pragma once
#include <memory>

#include "kelsim/usb.h"

namespace kelsim {
std::shared_ptr<DeviceFile> OpenCyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
}
