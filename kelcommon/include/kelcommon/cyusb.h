// The CyUSB driver's transport as both USB libraries use it, on the device
// handle the caller gives: the endpoint-0 request with its header and data
// stage in one buffer, the bulk transfer and the pipe abort. Each library
// gives the time-out it puts in the header; the removal check of a failure
// is its own.
//
// This file offers:
//   VendorIn, VendorOut, HeaderSize, LastErrorOr31, CallerBytes,
//   ReturnToCaller, ControlHeader, Control, ControlRead, VendorWrite,
//   BulkTransfer, AbortPipe
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "win/boundary.h"
#include "win/cyusb.h"
#include "win/handles.h"

namespace kelcommon::cyusb {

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

inline CyUSBTransferHeader ControlHeader(uint32_t TimeOut, uint8_t requestType, uint8_t request,
                                         uint16_t value, uint16_t index, uint32_t size) {
  CyUSBTransferHeader h{};
  h.bmRequestType = requestType;
  h.bRequest = request;
  h.wValue = value;
  h.wIndex = index;
  h.wLength = static_cast<uint16_t>(size);
  h.TimeOut = TimeOut;
  h.BufferOffset = HeaderSize;
  h.BufferLength = h.wLength;
  return h;
}

// One endpoint-0 request: header and data stage in one buffer, both ways.
// Returns the request's success; `returned` counts header and data.
inline bool Control(HANDLE h, const CyUSBTransferHeader& header, std::vector<uint8_t>& buf,
                    DWORD& returned) {
  std::memcpy(buf.data(), &header, HeaderSize);
  returned = 0;
  return DeviceIoControl(h, IOCTL_CYUSB_EP0_TRANSFER, buf.data(), static_cast<DWORD>(buf.size()),
                         buf.data(), static_cast<DWORD>(buf.size()), &returned, nullptr);
}

// An IN request on a handle (bmRequestType RequestType | 0x80). Size in: the
// bytes asked for; out: the bytes received. A failure is the last error (31
// for none) and never a removal.
inline DWORD ControlRead(HANDLE h, uint32_t TimeOut, uint8_t RequestType, uint8_t Request,
                         uint16_t Value, uint16_t Index, uint32_t& Size, void* pData) {
  std::vector<uint8_t> buf = CallerBytes(pData, Size, HeaderSize);
  DWORD returned = 0;
  const auto header = ControlHeader(TimeOut, RequestType | 0x80, Request, Value, Index, Size);
  if (!Control(h, header, buf, returned)) return LastErrorOr31();
  returned = std::min<DWORD>(returned, static_cast<DWORD>(buf.size()));
  const uint32_t n = returned > HeaderSize ? returned - HeaderSize : 0;
  ReturnToCaller(pData, buf.data() + HeaderSize, n);
  Size = n;
  return ERROR_SUCCESS;
}

// A vendor OUT request with the caller's data stage; false leaves the reason
// in the last error.
inline bool VendorWrite(HANDLE h, uint32_t TimeOut, uint8_t Request, uint16_t Value,
                        uint16_t Index, uint32_t Size, const void* pData) {
  std::vector<uint8_t> buf = CallerBytes(pData, Size, HeaderSize);
  DWORD returned = 0;
  return Control(h, ControlHeader(TimeOut, VendorOut, Request, Value, Index, Size), buf, returned);
}

// A bulk transfer on the pipe `Endpoint` names (its bit 7 the direction);
// false leaves the reason in the last error. `header` holds the library's
// time-out and buffer length; its endpoint is set here. BytesTransferred
// gets the count also when the transfer fails: one that failed part way (a
// time-out, an abort) moved bytes too. The driver's count is not trusted
// past the buffer it was given.
inline bool BulkTransfer(HANDLE h, CyUSBTransferHeader header, uint8_t Endpoint, void* pData,
                         uint32_t DataSize, uint32_t& BytesTransferred) {
  header.EndpointAddress = Endpoint;
  DWORD count = 0;
  const bool ok = DeviceIoControl(h, IOCTL_CYUSB_BULK_TRANSFER, &header, HeaderSize, pData,
                                  DataSize, &count, nullptr);
  BytesTransferred = std::min<uint32_t>(count, DataSize);
  return ok;
}

// Ends the transfers pending on a pipe; false leaves the reason in the last
// error. A library ending its own transfers ignores the outcome: a pipe with
// nothing pending, or a board gone, has nothing left to end.
inline bool AbortPipe(HANDLE h, uint8_t Endpoint) {
  DWORD returned = 0;
  return DeviceIoControl(h, IOCTL_CYUSB_ABORT_PIPE, &Endpoint, 1, nullptr, 0, &returned, nullptr);
}

}  // namespace kelcommon::cyusb
