// The CyUSB kernel driver's interface: its five I/O control codes and the
// 38-byte transfer header that goes with them. The library speaks it and
// the simulated driver decodes it, both from these names.
//
//   IOCTL_CYUSB_DRIVER_VERSION  4 bytes in, 4 bytes out: the driver's version
//   IOCTL_CYUSB_EP0_TRANSFER    one buffer both ways: header + data stage;
//                               bytes returned count header and data
//   IOCTL_CYUSB_BULK_TRANSFER   in: the header; out: the caller's data in
//                               either direction; bytes returned = data moved
//   IOCTL_CYUSB_BUS_SPEED       4 bytes in, 4 bytes out: 1 low/full, 2 high
//   IOCTL_CYUSB_ABORT_PIPE      in: 1 byte, the endpoint address
#pragma once
#include <cstddef>

#include "win/base.h"

inline constexpr DWORD IOCTL_CYUSB_DRIVER_VERSION = 0x220000;
inline constexpr DWORD IOCTL_CYUSB_EP0_TRANSFER = 0x220020;
inline constexpr DWORD IOCTL_CYUSB_ABORT_PIPE = 0x220044;
inline constexpr DWORD IOCTL_CYUSB_BULK_TRANSFER = 0x22004B;
inline constexpr DWORD IOCTL_CYUSB_BUS_SPEED = 0x22004C;

// Little-endian, packed. A control transfer's data stage follows the header
// in the same buffer (BufferOffset 38); the status fields are not read back.
// TimeOut is in seconds: a bulk read still without data when it runs out
// fails with ERROR_SEM_TIMEOUT; 0 waits without a limit.
#pragma pack(push, 1)
struct CyUSBTransferHeader {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
  uint32_t TimeOut;
  uint8_t Reserved;
  uint8_t EndpointAddress;
  uint32_t NtStatus;
  uint32_t UsbdStatus;
  uint32_t IsoPacketOffset;
  uint32_t IsoPacketLength;
  uint32_t BufferOffset;
  uint32_t BufferLength;
};
#pragma pack(pop)
static_assert(sizeof(CyUSBTransferHeader) == 38);
static_assert(offsetof(CyUSBTransferHeader, TimeOut) == 8);
static_assert(offsetof(CyUSBTransferHeader, EndpointAddress) == 13);
static_assert(offsetof(CyUSBTransferHeader, BufferOffset) == 30);
