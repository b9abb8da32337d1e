// The analog-output stream firmware models, one of the models the product
// table (kelsim/products.h) names. Requests, OUT = 0x40, no data stage:
// a FIFO board
//   0xB0, wIndex 0, wValue 0x80: prepares an output: the FIFO empties, the
//       output stops, the interlock goes off
//   0xB1, wValue 0, wIndex 0: arms the prepared output for sample data
//   0xB0, wIndex 0, wValue 1: starts the output
//   0xB0, wIndex 0, wValue 0x20 / 0: interlock on / off
//   0xB2, wValue 0, wIndex = the divisor of its 12 MHz clock (not 0)
//   bulk OUT 0x02: sample words, little-endian: bits 0-11 the code, bit 13
//       the last channel of a point, bit 14 the last word of a frame, bit 15
//       the end of the stream
// a slow-wave board
//   0xC7, wValue 1, wIndex 0: a slow-wave output begins
//   0x3C, wIndex 0x8001, wValue = 65,535 - the divisor of its 12 MHz clock,
//       taken by the firmware-extras model (kelsim/extras_board.h), whose
//       divisor State() reports
//   bulk OUT 0x06: sample words, one per output of a point, unmarked
// As firmware does, the model stalls a request whose fixed fields differ.
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing:
//   - as fast as written, it plays every byte of sample data at once, and
//     keeps what it played, in order (TakeWords), the most recent
//     UsbBoard::PlayedLimit bytes at least; the bytes pair into words across
//     transfers (a transfer may end inside a word);
//   - a FIFO board takes data only once an output is armed (0xB0 0x80, then
//     0xB1) and until a word with the end-of-stream bit has come; other
//     writes stall (31);
//   - a slow-wave board takes data once 0xC7 has come.
//
// Time (the board's Pacing, BoardConfig::pacing): a FIFO board that keeps
// time holds the words it takes in a FIFO of 256 KiB (131,072 words, the
// largest one-shot output the library sends before its start) and plays
// them from its start (0xB0 1), one word a tick of its clock: Fixed, the
// rate the board was given; Clock, 12 MHz over the divisor of 0xB2. A tick
// that finds no word passes. A write waits for room, and one that ends
// otherwise (abort, cancel, unplug, its time-out) reports the bytes the FIFO
// took. The prepare empties the FIFO. A slow-wave board plays as written.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelsim/usb.h"

namespace kelsim {

enum class DacStreamKind : uint8_t { None, Fifo, SlowWave };

// What the board was last told.
struct DacStreamState {
  uint32_t prepares = 0;  // FIFO: 0xB0 0x80 requests
  bool armed = false;     // FIFO: 0xB1 came after the last prepare
  bool started = false;   // FIFO: 0xB0 1 came after the last prepare
  bool interlock = false;
  bool ended = false;                // FIFO: an end-of-stream word came
  std::optional<uint16_t> divisor{};  // of the 12 MHz clock, either kind
  bool begun = false;                 // slow wave: 0xC7 came
};

class KELSIM_API DacStreamModel final : public BoardModel {
 public:
  static constexpr uint8_t FifoPipe = 0x02;
  static constexpr uint8_t SlowWavePipe = 0x06;

  DacStreamModel(UsbBoard& board, DacStreamKind kind);
  ~DacStreamModel() override;
  void Install(const std::shared_ptr<DacStreamModel>& self);

  DacStreamState State() const;
  // The sample words played since power-up or the last call (the most
  // recent UsbBoard::PlayedLimit bytes at least); a byte left over by an odd
  // count is dropped with them.
  std::vector<uint16_t> TakeWords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Adds the analog-output stream firmware of `kind` to a board.
KELSIM_API void AddDacStreamModel(UsbBoard& board, DacStreamKind kind);

}  // namespace kelsim
