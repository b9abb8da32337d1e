// The CyUSB kernel driver's interface: the device-interface classes it
// lists its boards under, its five I/O control codes and the 38-byte
// transfer header that goes with them. The library speaks it and the
// simulated driver decodes it, both from these names.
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
#include "win/guid.h"

// Boards with their firmware running.
inline constexpr GUID CyUSBInterfaceGUID{
    0xD52D27E3, 0xCF76, 0x25EB, {0x72, 0xEA, 0x59, 0x6F, 0x22, 0x34, 0xC0, 0xE1}};
// Bare controllers, waiting for their firmware: an interface path gives the
// product ID in four hexadecimal digits after "PID_" (in either case).
inline constexpr GUID CyUSBLoaderGUID{
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};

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
