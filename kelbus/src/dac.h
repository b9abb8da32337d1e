// Analog output shared between the immediate calls (dac.cpp) and the
// waveform streams: the busy test and the one-shot play through the clocked
// digital stream, which the immediate calls of digital-stream boards use.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"

namespace kelbus {

// A stream of any style is open or still closing.
inline bool DACStreamBusy(const TDeviceData& d) {
  const bool styled = d.Caps.bDACStream || d.Caps.bDACDIOStream || d.Caps.bDACSlowWaveStream;
  return styled && (d.DAC.bDACOpen || d.DAC.bDACClosing);
}

// A channel calibration table from its file's text, which ends in a
// carriage return: 65,536 entries, one integer a line (decimal, or hex after
// "$", "x" or "0x"). Empty lines do not count; 38 when the entries run out,
// 13 for a line that is no integer. Text after the last entry is not looked
// at.
DWORD ParseCalText(std::string& Text, std::vector<uint16_t>& Table);

// The digital stream's write clock alone: `Code` the oscillator's, no flags,
// the read clock 0.
DWORD SendWriteClock(uint32_t Slot, uint16_t Code);

// Plays `Count` words at `pWords` (caller memory) once through the digital
// stream of the board in `Slot`: opens it for writing, sets the write clock
// to the oscillator's `Code`, sends every word and closes it again. 4 while
// the digital stream is open; a transfer that moves no whole word or an odd
// byte count ends it with 38, a close of the stream by another thread with
// 995. bDACOpen is not touched.
DWORD DACDigitalStreamOneShot(uint32_t Slot, uint16_t Code, const uint16_t* pWords,
                              uint64_t Count);

// Runs body() as the slot's analog-output owner: the opens, closes and
// one-shot outputs of its streams and its immediate outputs, one at a time.
template <class Body>
DWORD AsDACOwner(TDeviceData& d, Body body) {
  std::lock_guard lock(d.DAC.hDACOwnerMutex);
  return body();
}

}  // namespace kelbus
