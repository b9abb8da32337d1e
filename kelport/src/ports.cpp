// The port-I/O exports: absolute on the core device, relative on a card.
#include "cards.h"
#include "wdmio.h"
#include "win/boundary.h"

namespace kelport {
namespace {

// Each export runs inside the boundary's catch-all; a failure returns
// 0xAA55 with its reason in the last error.
template <class Request>
auto onCore(Request request) noexcept -> decltype(request(HANDLE{})) {
  using Result = decltype(request(HANDLE{}));
  // The fallback is kPortFail converted to the export's own result type, so 16-bit and 32-bit
  // exports both report 0xAA55 when the request throws.
  return win::GuardedLastError(Result{kPortFail}, [&]() -> Result {
    // When the core handle is unusable, no request is built and the export returns kPortFail.
    if (!CheckCoreHandle()) return kPortFail;
    // The atomic handle is loaded once and passed by value, so the whole request uses a single
    // handle value.
    return request(hCoreDevice.load());
  });
}

// Same as onCore but on the card's own device, whose driver adds the card's base to the offset the
// lambda gets.
template <class Request>
auto onCard(int32_t card, Request request) noexcept -> decltype(request(HANDLE{})) {
  using Result = decltype(request(HANDLE{}));
  return win::GuardedLastError(Result{kPortFail}, [&]() -> Result {
    // This opens the card on first use. An out-of-range card number or a failed open ends the
    // export here with kPortFail.
    if (!EnsureCardOpen(card, false)) return kPortFail;
    // Indexing is reached only after EnsureCardOpen has accepted the card number.
    return request(CardTable[static_cast<size_t>(card)]->hDevice.load());
  });
}

uint16_t multiByteWrite(int32_t card, uint16_t offset, uint32_t value, uint8_t n) {
  // The value is split little-endian, and n picks how many leading bytes go out. MB3 with
  // 0x00123456 sends 0x56, 0x34, 0x12.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // The array is captured by reference and outlives the call, since onCard returns before
  // multiByteWrite does.
  return onCard(card, [&](HANDLE h) { return DrvOutPortMB(h, offset, n, bytes); });
}

}  // namespace
}  // namespace kelport

namespace kelport::api {

// The 16-bit result keeps a byte read (0-255) apart from the 0xAA55 failure value.
uint16_t InPortB(uint16_t port) {
  return onCore([=](HANDLE h) { return DrvInPortB(h, port); });
}
uint16_t InPort(uint16_t port) {
  return onCore([=](HANDLE h) { return DrvInPortW(h, port); });
}
uint32_t InPortL(uint16_t port) {
  return onCore([=](HANDLE h) { return DrvInPortL(h, port); });
}

uint16_t OutPortB(uint16_t port, uint8_t value) {
  return onCore([=](HANDLE h) { return DrvOutPortB(h, port, value); });
}
uint16_t OutPort(uint16_t port, uint16_t value) {
  return onCore([=](HANDLE h) { return DrvOutPortW(h, port, value); });
}
uint16_t OutPortL(uint16_t port, uint32_t value) {
  return onCore([=](HANDLE h) { return DrvOutPortL(h, port, value); });
}

// 0 on success. A negative count, a block over 0x7FFFFFFF bytes or a null buffer with a count
// fails with 87 before the port is read.
uint32_t INSB(uint16_t port, int32_t count, void* pData) {
  return onCore([=](HANDLE h) { return DrvINS(h, port, count, 1, pData); });
}
uint32_t INSW(uint16_t port, int32_t count, void* pData) {
  return onCore([=](HANDLE h) { return DrvINS(h, port, count, 2, pData); });
}
uint32_t INSL(uint16_t port, int32_t count, void* pData) {
  return onCore([=](HANDLE h) { return DrvINS(h, port, count, 4, pData); });
}

uint16_t RelInPortB(int32_t card, uint16_t offset) {
  return onCard(card, [=](HANDLE h) { return DrvInPortB(h, offset); });
}
uint16_t RelInPort(int32_t card, uint16_t offset) {
  return onCard(card, [=](HANDLE h) { return DrvInPortW(h, offset); });
}
uint32_t RelInPortL(int32_t card, uint16_t offset) {
  return onCard(card, [=](HANDLE h) { return DrvInPortL(h, offset); });
}

uint16_t RelOutPortB(int32_t card, uint16_t offset, uint8_t value) {
  return onCard(card, [=](HANDLE h) { return DrvOutPortB(h, offset, value); });
}
uint16_t RelOutPort(int32_t card, uint16_t offset, uint16_t value) {
  return onCard(card, [=](HANDLE h) { return DrvOutPortW(h, offset, value); });
}
uint16_t RelOutPortL(int32_t card, uint16_t offset, uint32_t value) {
  return onCard(card, [=](HANDLE h) { return DrvOutPortL(h, offset, value); });
}

uint32_t RelINSB(int32_t card, uint16_t offset, int32_t count, void* pData) {
  return onCard(card, [=](HANDLE h) { return DrvINS(h, offset, count, 1, pData); });
}
uint32_t RelINSW(int32_t card, uint16_t offset, int32_t count, void* pData) {
  return onCard(card, [=](HANDLE h) { return DrvINS(h, offset, count, 2, pData); });
}
uint32_t RelINSL(int32_t card, uint16_t offset, int32_t count, void* pData) {
  return onCard(card, [=](HANDLE h) { return DrvINS(h, offset, count, 4, pData); });
}

// The n bytes (at most 255) are read from pData through the caller-memory helper. A fault there
// fails the call with 998.
uint16_t QVR_RelOutPortMB(int32_t card, uint16_t offset, uint8_t n, const void* pData) {
  return onCard(card, [=](HANDLE h) { return DrvOutPortMB(h, offset, n, pData); });
}
uint16_t QVR_RelOutPortMB2(int32_t card, uint16_t offset, uint16_t value) {
  return multiByteWrite(card, offset, value, 2);
}
uint16_t QVR_RelOutPortMB3(int32_t card, uint16_t offset, uint32_t value) {
  return multiByteWrite(card, offset, value, 3);
}
uint16_t QVR_RelOutPortMB4(int32_t card, uint16_t offset, uint32_t value) {
  return multiByteWrite(card, offset, value, 4);
}

}  // namespace kelport::api
