// Request builders of the port-I/O driver: one request each, on the handle
// given (the core device with absolute ports, a card with offsets).
// Failures return kPortFail with the driver's reason in the last error; a
// fault on caller memory throws the boundary's ResultError (998).
#pragma once
#include <cstdint>

#include "win/base.h"

namespace kelport {
inline constexpr uint32_t kPortFail = 0xAA55;

uint16_t DrvInPortB(HANDLE h, uint16_t port);
uint16_t DrvInPortW(HANDLE h, uint16_t port);
uint32_t DrvInPortL(HANDLE h, uint16_t port);
// Reads count items of `width` bytes into the caller's buffer.
uint32_t DrvINS(HANDLE h, uint16_t port, int32_t count, uint8_t width, void* buffer);
uint16_t DrvOutPortB(HANDLE h, uint16_t port, uint8_t value);
uint16_t DrvOutPortW(HANDLE h, uint16_t port, uint16_t value);
uint16_t DrvOutPortL(HANDLE h, uint16_t port, uint32_t value);
uint16_t DrvOutPortMB(HANDLE h, uint16_t offset, uint8_t n, const void* data);
}  // namespace kelport
