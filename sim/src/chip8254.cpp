/*
 * Emulates a counter chip with several 16-bit down-counters that share one control register. A
 * control word reprograms a counter and leaves it disarmed, with null count set, until Load has
 * gathered the count bytes that its read/write mode asks for. Complete then stores the count,
 * reloads the counting element and arms the counter. Clock advances an armed counter by a pulse
 * count while its gate is high or, in modes 1 and 5, after a rising gate edge that Gate has
 * recorded. Reads go through Take, which returns a latched snapshot ahead of the live element.
 */
#include "kelsim/chip8254.h"

namespace kelsim {
namespace {
constexpr uint8_t kLowByte = 1;
constexpr uint8_t kHighByte = 2;
constexpr uint8_t kLowThenHigh = 3;
constexpr uint32_t kWrap = 0x10000;
}  // namespace

void Chip8254::Write(unsigned reg, uint8_t value) {
  if (reg == ControlRegister) return WriteControl(value);
  if (reg < Counters) Load(counters_[reg], value);
}

uint8_t Chip8254::Read(unsigned reg) { return reg < Counters ? Take(counters_[reg]) : 0; }

uint8_t Chip8254::Status(unsigned counter) const {
  const Counter& c = counters_.at(counter);
  // Bit 6 reports null count, meaning no count has been loaded since the last control word, and
  // the low six bits echo the control word.
  return static_cast<uint8_t>((c.nullCount ? 0x40 : 0) | (c.control & 0x3F));
}

void Chip8254::Clock(unsigned counter, uint32_t pulses) {
  Counter& c = counters_.at(counter);
  const unsigned mode = c.CountingMode();
  const bool triggeredModes = mode == 1 || mode == 5;
  if (!c.armed || (triggeredModes ? !c.triggered : !c.gate)) return;
  const uint32_t n = c.Period();
  switch (mode) {
    case 2:
      // Mode 2 keeps the element in 1..n and reloads at n. With n = 10, element 10 and 3 pulses,
      // (0 + 3) % 10 = 3 gives 7; element 1 and 1 pulse gives 10.
      c.element = n - (n - c.element + pulses % n) % n;
      break;
    case 3: {
      const uint32_t steps = n / 2 > 0 ? n / 2 : 1;
      const uint32_t top = 2 * steps;
      // Mode 3 steps down by two from the even top. With n = 10, steps is 5 and top is 10, so
      // element 10 after one pulse becomes 10 - 2 * 1 = 8.
      c.element = top - 2 * (((top - c.element) / 2 + pulses % steps) % steps);
      break;
    }
    default:
      // Other modes wrap modulo 0x10000, so element 0 after one pulse becomes 0xFFFF.
      c.element = (c.element + kWrap - pulses % kWrap) % kWrap;
      break;
  }
}

void Chip8254::Gate(unsigned counter, bool high) {
  Counter& c = counters_.at(counter);
  const bool rising = high && !c.gate;
  c.gate = high;
  if (!rising || !c.armed) return;
  const unsigned mode = c.CountingMode();
  if (mode == 0 || mode == 4) return;
  c.triggered = true;
  c.element = mode == 3 && c.Period() > 1 ? c.Period() & ~1u : c.Period();
}

void Chip8254::WriteControl(uint8_t word) {
  const unsigned select = word >> 6;
  if (select >= Counters) return;  // read-back command
  Counter& c = counters_[select];
  if (((word >> 4) & 3) == 0) {
    // A second latch command before the read keeps the first value.
    if (!c.latched) c.latch = static_cast<uint16_t>(c.element);
    c.latched = true;
    return;
  }
  c.control = word;
  c.loadHighNext = false;
  c.readHighNext = false;
  c.latched = false;
  c.armed = false;
  c.triggered = false;
  c.nullCount = true;
}

void Chip8254::Load(Counter& c, uint8_t value) {
  switch (c.Mode()) {
    case kLowByte:
      Complete(c, value);
      break;
    case kHighByte:
      Complete(c, static_cast<uint16_t>(value << 8));
      break;
    case kLowThenHigh:
      if (c.loadHighNext)
        Complete(c, static_cast<uint16_t>(c.lowLoaded | (value << 8)));
      else
        c.lowLoaded = value;
      // Low-then-high loads alternate, and only the second byte completes the count.
      c.loadHighNext = !c.loadHighNext;
      break;
    default:
      break;  // never programmed: the write is lost
  }
}

void Chip8254::Complete(Counter& c, uint16_t count) {
  c.count = count;
  c.element = c.CountingMode() == 3 && c.Period() > 1 ? c.Period() & ~1u : c.Period();
  c.armed = true;
  c.triggered = false;
  c.nullCount = false;
}

uint8_t Chip8254::Take(Counter& c) {
  const uint16_t value = c.latched ? c.latch : static_cast<uint16_t>(c.element);
  uint8_t byte = 0;
  bool done = true;
  switch (c.Mode()) {
    case kLowByte:
      byte = static_cast<uint8_t>(value);
      break;
    case kHighByte:
      byte = static_cast<uint8_t>(value >> 8);
      break;
    case kLowThenHigh:
      byte = static_cast<uint8_t>(c.readHighNext ? value >> 8 : value);
      done = c.readHighNext;
      c.readHighNext = !c.readHighNext;
      break;
    default:
      break;
  }
  // A latch lasts until the read is complete: after the high byte in low-then-high mode, otherwise
  // after one byte.
  if (done) c.latched = false;
  return byte;
}

}  // namespace kelsim
