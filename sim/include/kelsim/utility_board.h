// Device-wide firmware models:
//   - the USB controller every board has: OUT 0xA0 (wIndex 0) writes its
//     memory at wValue; the byte at 0xE600 holds the processor in reset
//     while its bit 0 is set. Releasing it restarts the firmware (Restarts
//     counts the restarts). A write past 0xFFFF stalls.
//   - the stream FIFO of the boards the product table gives one: OUT 0x34,
//     0x35, 0x36 and 0x38 (wValue 0, wIndex 0, no data) clear it, and IN 0xB4
//     (wValue 0, wIndex 0, 4 bytes) answers the stream status word, low byte
//     first.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing: the controller's other memory is not kept, and its
// requests keep being answered while the processor is held; the FIFO is the
// IN queue of bulk pipe 0x86, every clear request empties it, and the
// status word is the number of bytes waiting there.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class KELSIM_API ControllerModel final : public BoardModel {
 public:
  void Install(UsbBoard& board, const std::shared_ptr<ControllerModel>& self);
  bool HeldInReset() const;
  uint32_t Restarts() const;

 private:
  Reply Write(const SetupPacket& setup, std::span<const uint8_t> data);

  mutable std::mutex lock_;
  bool held_ = false;
  uint32_t restarts_ = 0;
};

class KELSIM_API FifoModel final : public BoardModel {
 public:
  static constexpr uint8_t Pipe = 0x86;
  explicit FifoModel(UsbBoard& board) : board_(board) {}
  void Install(const std::shared_ptr<FifoModel>& self);
  // The clear requests the board took, oldest first.
  std::vector<uint8_t> Clears() const;

 private:
  UsbBoard& board_;
  mutable std::mutex lock_;
  std::vector<uint8_t> clears_;
};

// Every board plugged by the bus has the controller.
KELSIM_API void AddControllerModel(UsbBoard& board);
KELSIM_API void AddFifoModel(UsbBoard& board);

}  // namespace kelsim
