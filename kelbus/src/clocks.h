// Stream clocks: a rate in hertz turned into what a board's clock hardware
// takes, with the rate it really reaches written back.
//
// This file offers:
//   OscillatorClockCode  the control word of the programmable oscillator
//                        that paces the clocked digital stream
//   SlowWaveDivisor      the divisor of the slow-wave boards' 12 MHz clock
//   SetSlowWaveClock     that divisor sent to a board (request 0x3C)
//   StreamClockBlock     the clocked digital stream's two oscillator codes
//                        as request 0xBD carries them
//
// Neither catches anything: a rate they cannot turn into a setting (a
// negative one, one that is not a number, one that gives a divisor of 0)
// throws, and the export that called them reports 1359.
//
// Oscillator facts:
// - The control word holds the octave OCT in bits 12-15 and a 10-bit DAC
//   value in bits 2-11; the rate is 2078 * 2^OCT / (2 - DAC / 1024) Hz, from
//   1,039 Hz (word 0) up; the library asks for at most 40 MHz.
// - The word goes on the wire high byte first: the code is the word with its
//   bytes exchanged, stored little-endian by the caller.
// - Just below an octave's top the DAC value rounds to 1024, which carries
//   into the octave: OCT + 1 with DAC 0 is that same rate, so the plain sum
//   is right.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "kelbus.h"
#include "these_utils.h"

namespace kelbus {

constexpr double OscillatorMaxHz = 40000000.0;
constexpr double SlowWaveRootHz = 12000000.0;
constexpr uint8_t ReqSlowWaveClock = 0x3C;
constexpr uint16_t SlowWaveClockIndex = 0x8001;
constexpr uint8_t ReqStreamClocks = 0xBD;

using TStreamClockBlock = std::array<uint8_t, 5>;

// A clock of 0 gives 0 and stays 0.
inline uint16_t OscillatorClockCode(double& Clock) {
  if (Clock == 0.0) return 0;
  if (!(Clock > 0.0)) throw std::domain_error("oscillator rate below 0 or not a number");
  if (Clock > OscillatorMaxHz) Clock = OscillatorMaxHz;
  // 3.322 stands for 1 / log10(2): the octaves change where it says, a
  // hair below the exact powers of two.
  const double octave = std::floor(3.322 * std::log10(Clock / 1039.0));
  int oct = 0;
  int dac = 0;
  if (octave >= 0) {
    oct = static_cast<int>(octave);
    dac = static_cast<int>(std::nearbyint(2048.0 - 2078.0 * std::ldexp(1.0, oct + 10) / Clock));
  }
  Clock = 2078.0 * std::ldexp(1.0, oct) / (2.0 - dac / 1024.0);
  return SwapWordBytes(static_cast<uint16_t>(oct << 12 | dac << 2));
}

// A clock of 0 gives the slowest divisor, 65,535, and stays 0. A divisor of
// 0 throws and leaves the clock as it was.
inline uint16_t SlowWaveDivisor(double& Clock) {
  if (Clock == 0.0) return 0xFFFF;
  const double d = SlowWaveRootHz / Clock;
  const double divisor = d <= 0.0 ? 0.0 : d >= 65535.0 ? 65535.0 : std::nearbyint(d);
  if (!(divisor > 0.0)) throw std::domain_error("slow-wave rate gives no divisor");
  Clock = SlowWaveRootHz / divisor;
  return static_cast<uint16_t>(divisor);
}

// The board takes the divisor's 16-bit complement. The request goes through
// the export, so its result includes the device index's validation.
inline uint32_t SetSlowWaveClock(uint32_t DeviceIndex, double& Clock) {
  const uint16_t divisor = SlowWaveDivisor(Clock);
  return ::GenericVendorWrite(DeviceIndex, ReqSlowWaveClock, static_cast<uint16_t>(0xFFFF - divisor),
                              SlowWaveClockIndex, 0, nullptr);
}

// Request 0xBD's block: the flags, then the write clock's code and the read
// clock's, each low byte first.
inline TStreamClockBlock StreamClockBlock(uint8_t Flags, uint16_t WriteCode, uint16_t ReadCode) {
  return {Flags, static_cast<uint8_t>(WriteCode), static_cast<uint8_t>(WriteCode >> 8),
          static_cast<uint8_t>(ReadCode), static_cast<uint8_t>(ReadCode >> 8)};
}

}  // namespace kelbus
