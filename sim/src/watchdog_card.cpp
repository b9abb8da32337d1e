/*
 * Forwards reads and writes at offsets up to the 8254's control register to its chip. Reading
 * offset 7 stops the card, and writing 0 there starts it. Any other read gives back the latch
 * passed in. State copies each counter's control word and count along with the running flag.
 */
#include "kelsim/watchdog_card.h"

namespace kelsim::portio {
namespace {
constexpr uint16_t kStartStop = 7;
}  // namespace

uint8_t WatchdogCard::Read(uint16_t offset, uint8_t latch) {
  if (offset <= Chip8254::ControlRegister) return chip_.Read(offset);
  if (offset == kStartStop) running_ = false;
  return latch;
}

void WatchdogCard::Write(uint16_t offset, uint8_t value) {
  if (offset <= Chip8254::ControlRegister) return chip_.Write(offset, value);
  if (offset == kStartStop && value == 0) running_ = true;
}

WatchdogState WatchdogCard::State() const {
  WatchdogState s{};
  for (unsigned c = 0; c < Chip8254::Counters; ++c) {
    s.control[c] = chip_.Control(c);
    s.count[c] = chip_.Count(c);
  }
  s.running = running_;
  return s;
}

}  // namespace kelsim::portio
