// The 8254 programmable interval timer: three independent 16-bit
// down-counters per chip, each set up by a control word and then loaded
// with a count. The boards' counters and the PCI watchdog card program it
// the same way, so the words and bytes come from here.
//
// This file offers:
//   TCounterMode  the six counting modes, with what each does
//   ControlWord   the control byte that puts a counter in a mode, its count
//                 loaded low byte then high byte and counted in binary
//   LoadBytes     a count as the two bytes the counter takes, in order
//   CounterDivisors  two chained counters' divisors for a rate (i8254.cpp)
//
// Chip facts the callers rely on:
// - The control word goes to the chip's control register: bits 7-6 pick the
//   counter (11 would be the read-back command), bits 5-4 how its count is
//   read and loaded (00 would latch the count; 11 is low byte, then high
//   byte), bits 3-1 the mode and bit 0 BCD (1) or binary (0) counting.
// - Writing a control word stops the counter: it waits for a new count, and
//   its output goes to the mode's initial state. A mode written without a
//   count therefore silences the counter.
// - With low-then-high loading, the count takes effect only when its high
//   byte arrives; a low byte alone changes nothing.
// - In binary counting a count of 0 stands for 65536.
// - A chip has counters 0, 1 and 2, and modes 0-5; mode numbers 6 and 7 are
//   read by the chip as 2 and 3, so callers refuse them rather than send an
//   alias.
#pragma once
#include <array>
#include <cstdint>

#include "win/base.h"

namespace kelcommon::i8254 {

enum TCounterMode : uint8_t {
  cmInterruptOnTerminalCount = 0,  // output rises when the count reaches 0
  cmHardwareOneShot = 1,           // a gate edge starts one low pulse of count periods
  cmRateGenerator = 2,             // divides the clock by the count: one low period per cycle
  cmSquareWave = 3,                // divides the clock by the count, output half high, half low
  cmSoftwareStrobe = 4,            // one low period after the count runs out, once per load
  cmHardwareStrobe = 5,            // as 4, started by a gate edge
};

// counter 0-2; mode one of TCounterMode.
constexpr uint8_t ControlWord(unsigned counter, TCounterMode mode) {
  constexpr unsigned LoadLowThenHigh = 0b11;
  return static_cast<uint8_t>(counter << 6 | LoadLowThenHigh << 4 | unsigned{mode} << 1);
}

constexpr std::array<uint8_t, 2> LoadBytes(uint16_t count) {
  return {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
}

// Two 16-bit divisors whose product divides RootClock down to a rate as
// close to Hz as the search finds; Hz comes back as that rate. 0; 87 when
// the rate needs a divisor above 0xFFFF (too low for the root clock); 13
// when the arithmetic faults (Hz not above 0 or not finite, or so small that
// a quotient overflows the rounding). On a failure nothing is written.
DWORD CounterDivisors(double& Hz, uint16_t& DivisorA, uint16_t& DivisorB, double RootClock);

}  // namespace kelcommon::i8254
