// The board's analog-input FIFO (what it sends on pipe 0x86) between
// acquisitions. An acquisition that ends before it has read all it armed (a
// read that failed part way, an abort, a time-out) leaves the rest there,
// and the next acquisition would read it as its own. So each acquisition
// marks the FIFO in use before it arms the board and unmarks it once it has
// read everything it armed; one that finds the FIFO still marked clears it
// first, with the clear-FIFO request. A board without that request fails
// the acquisition instead of returning what it holds.
#pragma once
#include "device.h"

namespace kelbus {

// Before an acquisition arms the board: clears the FIFO when an earlier
// acquisition left it marked (a failed clear is the acquisition's result),
// then marks it.
DWORD BeginFIFORead(uint32_t Slot, TDeviceData& d);
// The acquisition has read everything it armed.
void EndFIFORead(TDeviceData& d);

}  // namespace kelbus
