// The simulated 8254 programmable interval timer: three 16-bit counters and
// a control register behind four byte-wide registers (counters 0-2, then
// the control register).
//
// A control word selects a counter in bits 7-6, its read/load mode in bits
// 5-4 (1 low byte only, 2 high byte only, 3 low byte then high byte), its
// counting mode in bits 3-1 and BCD counting in bit 0. Writing one restarts
// the counter's byte sequence and stops it until its count is loaded.
// Read/load mode 0 is the counter latch command: the counter's value is held
// for the next read and the counter keeps its programming. The read-back
// command (counter select 3) is ignored.
//
// A counter takes a new count only once its load is complete: with mode 3,
// when the high byte follows the low one. The counting element then holds
// the count at once (a count of 0 stands for 65536), and reads give it:
// they follow the read/load mode (low then high byte alternate in mode 3)
// and give the latched value while a latch is held.
//
// The chip has no clock of its own: a counter moves only by the pulses its
// owner sends to its clock input (Clock), under its gate (Gate, high until
// driven), as the counting modes say:
//   - modes 0 and 4 count down while the gate is high, through 0 to 0xFFFF;
//   - mode 2 counts N, N-1, ... 1 and starts again at N while the gate is
//     high; a rising gate edge restarts it at N;
//   - mode 3 counts down by two (N, N-2, ... 2, then N again; an odd count
//     is taken one lower) while the gate is high; a rising edge restarts it;
//   - modes 1 and 5 start at N on a rising gate edge and then count down
//     whatever the gate does.
// BCD counting and the OUT pin are not simulated: counts are binary and the
// OUT bit of the status byte reads 0.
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

  // Signals at a counter's inputs.
  void Clock(unsigned counter, uint32_t pulses);
  void Gate(unsigned counter, bool high);

  // The counter's last control word (latch commands excluded), 0 before any.
  uint8_t Control(unsigned counter) const { return counters_.at(counter).control; }
  // The counter's last complete load.
  uint16_t Count(unsigned counter) const { return counters_.at(counter).count; }
  // The counting element, as an unlatched read gives it.
  uint16_t Value(unsigned counter) const {
    return static_cast<uint16_t>(counters_.at(counter).element);
  }
  // The read-back status byte: OUT (0), null count (a control word or count
  // written and not yet in the counting element), then the control word's
  // low six bits.
  uint8_t Status(unsigned counter) const;

 private:
  struct Counter {
    uint8_t control = 0;
    uint16_t count = 0;
    uint32_t element = 0;       // 1-65536 once loaded; reads give its low 16 bits
    bool armed = false;         // a count is loaded since the last control word
    bool triggered = false;     // modes 1 and 5: a gate edge has started the count
    bool gate = true;
    bool nullCount = false;
    uint8_t lowLoaded = 0;      // a load's low byte until its high byte completes it
    bool loadHighNext = false;  // mode 3: the next write is the high byte
    bool readHighNext = false;  // mode 3: the next read is the high byte
    bool latched = false;
    uint16_t latch = 0;
    uint8_t Mode() const { return (control >> 4) & 3; }
    // Counting modes 6 and 7 are 2 and 3 to the chip.
    unsigned CountingMode() const {
      const unsigned m = (control >> 1) & 7;
      return m >= 6 ? m - 4 : m;
    }
    uint32_t Period() const { return count == 0 ? 0x10000 : count; }
  };
  void WriteControl(uint8_t word);
  void Load(Counter& c, uint8_t value);
  void Complete(Counter& c, uint16_t count);
  uint8_t Take(Counter& c);

  std::array<Counter, Counters> counters_{};
};

}  // namespace kelsim
