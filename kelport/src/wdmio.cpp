#include "wdmio.h"

#include <algorithm>
#include <array>
#include <memory>

#include "win/boundary.h"
#include "win/handles.h"
#include "win/portio_driver.h"

namespace kelport {
namespace {

// Larger reads could not be described to the driver in a signed 32-bit size.
constexpr int64_t kMaxBlockBytes = 0x7FFFFFFF;

// PortRequest: port (LE 16), 1, width, value (LE 32).
using PortRequest = std::array<uint8_t, 8>;

PortRequest portRequest(uint16_t port, uint8_t width, uint32_t value) {
  return {static_cast<uint8_t>(port),
          static_cast<uint8_t>(port >> 8),
          1,
          width,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// The value read, or kPortFail.
uint32_t portRead(HANDLE h, uint16_t port, uint8_t width) {
  PortRequest r = portRequest(port, width, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_PORTIO_PORT_READ, r.data(), r.size(), r.data(), r.size(), &returned,
                       nullptr))
    return kPortFail;
  return r[4] | (r[5] << 8) | (r[6] << 16) | (uint32_t{r[7]} << 24);
}

uint16_t portWrite(HANDLE h, uint16_t port, uint8_t width, uint32_t value) {
  PortRequest r = portRequest(port, width, value);
  DWORD returned = 0;
  return DeviceIoControl(h, IOCTL_PORTIO_PORT_WRITE, r.data(), r.size(), r.data(), r.size(),
                         &returned, nullptr)
             ? 0
             : kPortFail;
}

}  // namespace

uint16_t DrvInPortB(HANDLE h, uint16_t port) {
  uint32_t v = portRead(h, port, 1);
  return static_cast<uint16_t>(v == kPortFail ? v : v & 0xFF);
}

uint16_t DrvInPortW(HANDLE h, uint16_t port) { return static_cast<uint16_t>(portRead(h, port, 2)); }

uint32_t DrvInPortL(HANDLE h, uint16_t port) { return portRead(h, port, 4); }

// The driver fills a buffer of the library's, whose bytes then go to the
// caller's through the caller-memory helper. The caller's buffer is checked
// first, so a bad one fails before the port is read: a read can take data
// from the card that no second read would give.
uint32_t DrvINS(HANDLE h, uint16_t port, int32_t count, uint8_t width, void* buffer) {
  const int64_t bytes = int64_t{count} * width;
  if (count < 0 || bytes > kMaxBlockBytes || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kPortFail;
  }
  const auto size = static_cast<DWORD>(bytes);
  win::ProbeCallerWritable(buffer, size);
  auto data = std::make_unique_for_overwrite<uint8_t[]>(size);
  PortRequest r = portRequest(port, width, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_PORTIO_BLOCK_READ, r.data(), r.size(), data.get(), size, &returned,
                       nullptr))
    return kPortFail;
  win::WriteToCaller(buffer, data.get(), std::min(returned, size));
  return 0;
}

uint16_t DrvOutPortB(HANDLE h, uint16_t port, uint8_t value) {
  return portWrite(h, port, 1, value);
}
uint16_t DrvOutPortW(HANDLE h, uint16_t port, uint16_t value) {
  return portWrite(h, port, 2, value);
}
uint16_t DrvOutPortL(HANDLE h, uint16_t port, uint32_t value) {
  return portWrite(h, port, 4, value);
}

uint16_t DrvOutPortMB(HANDLE h, uint16_t offset, uint8_t n, const void* data) {
  std::array<uint8_t, 4 + 255> buffer{static_cast<uint8_t>(offset),
                                      static_cast<uint8_t>(offset >> 8), 1, n};
  win::ReadFromCaller(buffer.data() + 4, data, n);
  DWORD returned = 0;
  return DeviceIoControl(h, IOCTL_PORTIO_MULTI_WRITE, buffer.data(), 4u + n, buffer.data(), 4u + n,
                         &returned, nullptr)
             ? 0
             : kPortFail;
}

}  // namespace kelport
