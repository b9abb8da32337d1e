// The simulated 8254 programmable interval timer: three 16-bit counters and
// a control register behind four byte-wide registers (counters 0-2, then
// the control register).
//
// A control word selects a counter in bits 7-6, its read/load mode in bits
// 5-4 (1 low byte only, 2 high byte only, 3 low byte then high byte), its
// counting mode in bits 3-1 and BCD counting in bit 0. Writing one restarts
// the counter's byte sequence. Read/load mode 0 is the counter latch
// command: the counter's value is held for the next read and the counter
// keeps its programming. The read-back command (counter select 3) is
// ignored.
//
// A counter takes a new count only once its load is complete: with mode 3,
// when the high byte follows the low one. Reads follow the read/load mode
// (low then high byte alternate in mode 3) and give the latched value while
// a latch is held, else the counting element.
//
// The chip has no clock of its own: the counting element holds the last
// complete load, which is what a counter whose clock is not simulated reads.
#pragma once
#include <array>
#include <cstdint>

#include "kelsim/machine.h"

namespace kelsim {

class KELSIM_API Chip8254 {
 public:
  static constexpr unsigned Counters = 3;
  static constexpr unsigned ControlRegister = 3;

  // A byte access to register 0-3.
  void Write(unsigned reg, uint8_t value);
  uint8_t Read(unsigned reg);

  // The counter's last control word (latch commands excluded), 0 before any.
  uint8_t Control(unsigned counter) const { return counters_.at(counter).control; }
  // The counter's last complete load.
  uint16_t Count(unsigned counter) const { return counters_.at(counter).count; }

 private:
  struct Counter {
    uint8_t control = 0;
    uint16_t count = 0;
    uint8_t lowLoaded = 0;      // a load's low byte until its high byte completes it
    bool loadHighNext = false;  // mode 3: the next write is the high byte
    bool readHighNext = false;  // mode 3: the next read is the high byte
    bool latched = false;
    uint16_t latch = 0;
    uint8_t Mode() const { return (control >> 4) & 3; }
  };
  void WriteControl(uint8_t word);
  void Load(Counter& c, uint8_t value);
  uint8_t Take(Counter& c);

  std::array<Counter, Counters> counters_{};
};

}  // namespace kelsim
