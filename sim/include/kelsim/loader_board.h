// A bare controller: a board whose EEPROM holds no firmware. It is listed
// under the loader driver's interface class (Transport::Loader), is driven
// with the CyUSB driver's control codes, and its USB core answers one vendor
// request:
//   OUT 0xA0, wValue = address, wIndex 0, 1 or more data bytes: the bytes go
//       into the controller's 64 KB memory from that address. The byte at
//       0xE600 is the CPU-reset register: 1 holds the CPU, 0 lets it run.
// A write that runs past the end of memory, or with other fields, stalls.
//
// Where the library leaves the controller open, the model does the simplest
// consistent thing:
//   - the CPU is held at power-up; memory takes writes whether it runs or not;
//   - when the CPU is let run after being held, the image decides what the
//     board becomes: the first USB device descriptor in the memory written
//     (18 bytes that begin 0x12 0x01, in address order) gives the product ID.
//     The controller leaves the bus at once and a board with that product ID
//     plugs in on the CyUSB class (cyusb3) with the controller's serial, the
//     rest of its BoardConfig, and the models of its product (none when a
//     board under that path is on the bus already). An image without a
//     descriptor runs unseen: the controller stays as it is.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

class KELSIM_API LoaderModel final : public BoardModel {
 public:
  explicit LoaderModel(UsbBoard& board);
  ~LoaderModel() override;
  void Install(const std::shared_ptr<LoaderModel>& self);

  bool HeldInReset() const;
  // `length` bytes of memory from `address` (0 where nothing was written).
  std::vector<uint8_t> Memory(uint16_t address, size_t length) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes the board a bare controller.
KELSIM_API void AddLoaderModel(UsbBoard& board);

}  // namespace kelsim
