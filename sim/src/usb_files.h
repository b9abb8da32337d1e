// Files on a board's paths: the CyUSB driver's control codes, or the WinUSB
// stand-in's requests, decoded into requests on the board.
#pragma once
#include <memory>

#include "kelsim/usb.h"

namespace kelsim {

// A file bound to one plugging of a board. Its driver decodes each request
// into an outcome (Dispatch); a cancel wakes the board's blocked reads.
class BoardFile : public win::DeviceFile {
 public:
  BoardFile(std::shared_ptr<UsbBoard> board, uint64_t plugging)
      : board_(std::move(board)), plugging_(plugging) {}
  bool IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned,
                 DWORD& error, const win::IoRequest& io) final {
    const Outcome o = Dispatch(code, in, out, io);
    error = o.error;
    returned = o.returned;
    return o.ok;
  }
  void CancelIo() final { board_->WakeReads(); }

 protected:
  virtual Outcome Dispatch(DWORD code, std::span<const uint8_t> in, std::span<uint8_t> out,
                           const win::IoRequest& io) = 0;
  const std::shared_ptr<UsbBoard> board_;
  const uint64_t plugging_;
};

std::shared_ptr<win::DeviceFile> OpenCyUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
// The caller holds the board's WinUSB claim for the plugging; the file gives it back.
std::shared_ptr<win::DeviceFile> OpenWinUsbFile(std::shared_ptr<UsbBoard> board, uint64_t plugging);
}  // namespace kelsim
