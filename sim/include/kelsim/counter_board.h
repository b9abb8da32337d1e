// The counter firmware model, one of the models the product table
// (kelsim/products.h) names: blocks of 8254 counters (kelsim/chip8254.h),
// three counters each, numbered flat over the blocks (counter n is counter
// n mod 3 of block n div 3). Its requests, by bRequest (IN 0xC0, OUT 0x40):
//   0x20 IN   wValue block | counter << 8, wIndex 0, 2 bytes: the count, or
//             3 bytes: the count, then the status byte
//   0x21 OUT  wValue block | control word << 8, wIndex 0, no data
//   0x22 OUT  wValue block | counter << 14, wIndex the count, no data
//   0x23 OUT  wValue block | control word << 8, wIndex the count, no data:
//             the control word, then the count
//   0x23 IN   as the OUT form, 2 bytes: the count read back
//   0x24 OUT  wValue the gate source (below 3 × blocks), wIndex 0, no data
//   0x25 IN   wValue 0, wIndex 0, 6 × blocks bytes: every count
//   0x26 IN   as 0x25, with one byte more
//   0x27 OUT  wValue 0, wIndex gate B << 8 | gate A, no data: wait for gates
//   0x29 OUT  wValue 0, wIndex 0, no data: stop waiting
// Requests 0x24, 0x27 and 0x29 exist only on boards that select gates. A
// request whose fixed fields differ, or that names a block, counter or gate
// the board lacks, stalls. Counts travel low byte first.
//
// The counters move only by their count sources. A test scripts one per
// counter: each step sets the counter's gate, then sends clock pulses, and
// the board takes one step of every script just before it answers a count
// read (0x20 IN, 0x25, 0x26). The board's time is thus its reads, not the
// wall clock, so a pulse of known width reads the same on a busy machine.
//
// Gate events: after 0x27, a rising edge on the gate of counter A sends the
// counter's count (2 bytes, low byte first) on bulk pipe 0x82, one on the
// gate of counter B on pipe 0x86, until 0x29. 0x29 also ends the reads in
// progress on both pipes, each with no data (a zero-length packet).
//
// Where the library leaves the firmware open, the model does the simplest
// consistent thing: counts are read as the counting element holds them (no
// latch round trip), the extra byte of 0x26 is 0, and the gate source of
// 0x24 is kept (Selected) but routes nothing.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelsim/chip8254.h"
#include "kelsim/usb.h"

namespace kelsim {

// The model's parameters, from the product table.
struct CounterParams {
  uint32_t blocks = 1;
  bool gateSelectable = false;
};

class KELSIM_API CounterModel final : public BoardModel {
 public:
  // One step of a count source: the gate level, then that many clock pulses.
  struct Step {
    bool gate = true;
    uint32_t clocks = 0;
  };

  CounterModel(UsbBoard& board, CounterParams params);
  void Install(const std::shared_ptr<CounterModel>& self);

  // Replaces the counter's script; steps are taken one per count read.
  void Script(unsigned counter, std::vector<Step> steps);
  // Script steps not taken yet, over all counters.
  size_t StepsLeft() const;
  // Count reads answered so far (0x20 IN, 0x25, 0x26): the board's time.
  uint64_t Reads() const;
  // A pulse on the gate of `width` clock pulses, in steps of `perStep`, then
  // the gate low: the counter moves for width / perStep reads, then stands.
  static std::vector<Step> Pulse(uint32_t width, uint32_t perStep);

  // Runs `hook` after each control word written with 0x21, with the block
  // and the word, outside the model's lock: another model of the board
  // follows the counters this way.
  void OnControlWord(std::function<void(unsigned block, uint8_t control)> hook);

  // Drives a counter's gate now (gate events included).
  void SetGate(unsigned counter, bool high);
  // A counter's state, as the chip holds it.
  uint16_t Value(unsigned counter) const;
  uint16_t Load(unsigned counter) const;
  uint8_t Control(unsigned counter) const;
  // The read-back status byte: bit 6 (null count) while a control word
  // waits for its count.
  uint8_t Status(unsigned counter) const;
  std::optional<uint16_t> Selected() const;
  // The gates 0x27 named, while the board waits for them.
  std::optional<std::pair<uint8_t, uint8_t>> WaitGates() const;

 private:
  Reply ReadOne(const SetupPacket& setup);
  Reply WriteControl(const SetupPacket& setup);
  Reply LoadCount(const SetupPacket& setup);
  Reply ControlAndLoad(const SetupPacket& setup, bool readBack);
  Reply SelectGate(const SetupPacket& setup);
  Reply ReadAll(const SetupPacket& setup, uint32_t extra);
  Reply Wait(const SetupPacket& setup, bool start);
  // A gate event to send once lock_ is released.
  struct Event {
    uint8_t pipe;
    std::vector<uint8_t> content;
  };
  // Under lock_.
  void TakeSteps(std::vector<Event>& events);
  void Gate(unsigned counter, bool high, std::vector<Event>& events);
  void Send(const std::vector<Event>& events);
  Chip8254& Chip(unsigned counter) { return chips_[counter / Chip8254::Counters]; }
  const Chip8254& Chip(unsigned counter) const { return chips_[counter / Chip8254::Counters]; }
  void PutCount(std::vector<uint8_t>& out, unsigned counter) const;

  UsbBoard& board_;
  const CounterParams params_;
  mutable std::mutex lock_;
  std::vector<Chip8254> chips_;
  std::vector<std::deque<Step>> scripts_;  // per counter, next step first
  std::vector<bool> gates_;                 // per counter, the level it was last driven to
  uint64_t reads_ = 0;
  std::optional<uint16_t> selected_;
  std::optional<std::pair<uint8_t, uint8_t>> waitGates_;
  std::vector<std::function<void(unsigned, uint8_t)>> controlHooks_;
};

// Adds the counter firmware to a board.
KELSIM_API void AddCounterModel(UsbBoard& board, const CounterParams& params);

}  // namespace kelsim
