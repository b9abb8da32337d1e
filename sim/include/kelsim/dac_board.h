// The immediate analog-output firmware model, one of the models the product
// table (kelsim/products.h) names. A board has N outputs; requests, IN =
// 0xC0, OUT = 0x40:
//   OUT 0xB3, no data, wValue = the value, wIndex = the output: one output
//   OUT 0xB3, wValue 0, wIndex 0, G groups of 17 bytes: group k covers
//       outputs 8k to 8k + 7, its byte 0 is a change mask, bytes 1-16 eight
//       values, low byte first; only the outputs the mask names change
//   OUT 0xB7, no data, wIndex 0, wValue = the range code: board-wide range
//       (boards with one)
//   OUT 0xF0, no data, wValue 0, wIndex = the output: forget the output's
//       calibration table (boards with tables in flash)
// and on boards whose output is fed through the clocked digital stream
// (which has no 0xB3):
//   IN  0xB7, wValue 0, wIndex 0, 2 bytes: the range state
//   OUT 0xB7, wValue 0, wIndex 0, no data: toggle the range
// As firmware does, the model stalls a request whose fixed fields differ,
// and one that names an output the board lacks.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing: every output and the range start at 0; the range state
// of a digital-stream board is (0, 0) until a test sets it (SetRangeState)
// and a toggle changes nothing but the toggle count; the calibration table
// itself lives in the flash model (kelsim/storage_board.h).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

struct DacParams {
  uint32_t outputs = 0;
  bool boardRange = false;     // OUT 0xB7 with a range code
  bool channelCal = false;     // OUT 0xF0
  bool digitalStream = false;  // IN and OUT 0xB7 only
};

class KELSIM_API DacModel final : public BoardModel {
 public:
  DacModel(UsbBoard& board, const DacParams& params);
  void Install(const std::shared_ptr<DacModel>& self);

  std::vector<uint16_t> Outputs() const;
  // Every output at once (the digital-I/O model's combined write), as many
  // values as the board has outputs.
  void SetOutputs(std::span<const uint16_t> values);
  uint16_t Range() const;
  uint32_t RangeToggles() const;
  void SetRangeState(std::vector<uint8_t> state);
  // The outputs whose calibration was cleared, oldest first.
  std::vector<uint16_t> ClearedCalibrations() const;

 private:
  Reply Immediate(const SetupPacket& setup, std::span<const uint8_t> data);
  Reply Groups(std::span<const uint8_t> data);
  Reply SetRange(const SetupPacket& setup);
  Reply ClearCalibration(const SetupPacket& setup);

  UsbBoard& board_;
  const DacParams params_;
  mutable std::mutex lock_;
  std::vector<uint16_t> outputs_;
  uint16_t range_ = 0;
  uint32_t toggles_ = 0;
  std::vector<uint8_t> rangeState_{0, 0};
  std::vector<uint16_t> cleared_;
};

KELSIM_API void AddDacModel(UsbBoard& board, const DacParams& params);

}  // namespace kelsim
