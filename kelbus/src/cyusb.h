// The CyUSB kernel driver's control codes and transfer header (win/cyusb.h),
// the time-out the library puts in every header, and the endpoint-0 request
// as both USB libraries send it (the watchdog library includes this file).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "win/boundary.h"
#include "win/cyusb.h"
#include "win/handles.h"

namespace kelbus {

// Every request the library sends waits at most this long on the board.
constexpr uint32_t CyUSBTimeout = 42;

constexpr uint8_t VendorIn = 0xC0;
constexpr uint8_t VendorOut = 0x40;
constexpr uint32_t HeaderSize = sizeof(CyUSBTransferHeader);

inline DWORD LastErrorOr31() { return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE; }

// The request's data stage, taken from the caller (a read sends the caller's
// bytes out as the initial buffer content, as the driver sees them).
// The caller's range is proved readable before a buffer of its size is
// made: a size the caller does not have is a fault, never an allocation.
inline std::vector<uint8_t> CallerBytes(const void* pData, uint32_t size, size_t headroom) {
  win::ProbeCallerReadable(pData, size);
  std::vector<uint8_t> buf(headroom + size);
  win::ReadFromCaller(buf.data() + headroom, pData, size);
  return buf;
}

inline void ReturnToCaller(void* pData, const uint8_t* src, uint32_t n) {
  win::WriteToCaller(pData, src, n);
}

inline CyUSBTransferHeader ControlHeader(uint8_t requestType, uint8_t request, uint16_t value,
                                         uint16_t index, uint32_t size) {
  CyUSBTransferHeader h{};
  h.bmRequestType = requestType;
  h.bRequest = request;
  h.wValue = value;
  h.wIndex = index;
  h.wLength = static_cast<uint16_t>(size);
  h.TimeOut = CyUSBTimeout;
  h.BufferOffset = HeaderSize;
  h.BufferLength = h.wLength;
  return h;
}

// One endpoint-0 request: header and data stage in one buffer, both ways.
// Returns the request's success; `returned` counts header and data.
inline bool CyUSBControl(HANDLE h, const CyUSBTransferHeader& header, std::vector<uint8_t>& buf,
                         DWORD& returned) {
  std::memcpy(buf.data(), &header, HeaderSize);
  returned = 0;
  return DeviceIoControl(h, IOCTL_CYUSB_EP0_TRANSFER, buf.data(), static_cast<DWORD>(buf.size()),
                         buf.data(), static_cast<DWORD>(buf.size()), &returned, nullptr);
}

// An IN request on a handle (bmRequestType RequestType | 0x80). Size in: the
// bytes asked for; out: the bytes received. A failure is the last error (31
// for none) and never a removal.
inline DWORD CyUSBControlReadOn(HANDLE h, uint8_t RequestType, uint8_t Request, uint16_t Value,
                                uint16_t Index, uint32_t& Size, void* pData) {
  std::vector<uint8_t> buf = CallerBytes(pData, Size, HeaderSize);
  DWORD returned = 0;
  const auto header = ControlHeader(RequestType | 0x80, Request, Value, Index, Size);
  if (!CyUSBControl(h, header, buf, returned)) return LastErrorOr31();
  returned = std::min<DWORD>(returned, static_cast<DWORD>(buf.size()));
  const uint32_t n = returned > HeaderSize ? returned - HeaderSize : 0;
  ReturnToCaller(pData, buf.data() + HeaderSize, n);
  Size = n;
  return ERROR_SUCCESS;
}

}  // namespace kelbus
