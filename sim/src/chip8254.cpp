#include "kelsim/chip8254.h"

namespace kelsim {
namespace {
constexpr uint8_t kLowByte = 1;
constexpr uint8_t kHighByte = 2;
constexpr uint8_t kLowThenHigh = 3;
}  // namespace

void Chip8254::Write(unsigned reg, uint8_t value) {
  if (reg == ControlRegister) return WriteControl(value);
  if (reg < Counters) Load(counters_[reg], value);
}

uint8_t Chip8254::Read(unsigned reg) { return reg < Counters ? Take(counters_[reg]) : 0; }

void Chip8254::WriteControl(uint8_t word) {
  const unsigned select = word >> 6;
  if (select >= Counters) return;  // read-back command
  Counter& c = counters_[select];
  if (((word >> 4) & 3) == 0) {
    // A second latch command before the read keeps the first value.
    if (!c.latched) c.latch = c.count;
    c.latched = true;
    return;
  }
  c.control = word;
  c.loadHighNext = false;
  c.readHighNext = false;
  c.latched = false;
}

void Chip8254::Load(Counter& c, uint8_t value) {
  switch (c.Mode()) {
    case kLowByte:
      c.count = value;
      break;
    case kHighByte:
      c.count = static_cast<uint16_t>(value << 8);
      break;
    case kLowThenHigh:
      if (c.loadHighNext)
        c.count = static_cast<uint16_t>(c.lowLoaded | (value << 8));
      else
        c.lowLoaded = value;
      c.loadHighNext = !c.loadHighNext;
      break;
    default:
      break;  // never programmed: the write is lost
  }
}

uint8_t Chip8254::Take(Counter& c) {
  const uint16_t value = c.latched ? c.latch : c.count;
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
  if (done) c.latched = false;
  return byte;
}

}  // namespace kelsim
