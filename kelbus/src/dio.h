// The clocked digital stream (dio.cpp) as the analog outputs that stream
// through it use it (dac_stream.cpp): the steps of the stream exports on a
// validated slot, with the stream's number, so that an output reaches the
// stream it opened and no other.
#pragma once
#include "device.h"

namespace kelbus {

// DIO_StreamOpen: the stream's number in `Stream`.
DWORD OpenDIOStream(uint32_t Slot, TDeviceData& d, bool IsRead, uint64_t& Stream);
// The transfers of DIO_StreamFrame, for a frame admitted to the stream:
// `Points` samples at `pData` (caller memory); `Moved` counts the bytes
// moved. 995 once the stream is closed under it. A frame is held, and sent,
// within one of the slot's waits, so the slot's close and the library's end
// wait until it has left.
DWORD SendDIOFrame(uint32_t Slot, TDeviceData& d, const TStreamGate::TFrame& Frame,
                   uint32_t Points, uint16_t* pData, uint32_t& Moved);
// DIO_StreamClose of stream `Stream` (0: whichever is open): 2 when it is
// not open. It waits for the frames in progress to leave, as one of the
// slot's waits (995 while the slot closes).
DWORD CloseDIOStream(uint32_t Slot, TDeviceData& d, uint64_t Stream = 0);

}  // namespace kelbus
