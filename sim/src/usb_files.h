// Files on a board's paths: the CyUSB driver's control codes, or the WinUSB
// stand-in's requests, decoded into requests on the board.
#pragma once
#include <memory>

#include "kelsim/usb.h"

namespace kelsim {
std::shared_ptr<win::DeviceFile> OpenCyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
// The caller holds the board's WinUSB claim for the plugging; the file gives it back.
std::shared_ptr<win::DeviceFile> OpenWinUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
}  // namespace kelsim
