// The CyUSB kernel driver's control codes and its single-transfer header.
#pragma once
#include <cstdint>

namespace kelbus {

constexpr uint32_t IOCTL_CYUSB_DRIVER_VERSION = 0x220000;
constexpr uint32_t IOCTL_CYUSB_EP0_TRANSFER = 0x220020;
constexpr uint32_t IOCTL_CYUSB_ABORT_PIPE = 0x220044;
constexpr uint32_t IOCTL_CYUSB_BULK_TRANSFER = 0x22004B;
constexpr uint32_t IOCTL_CYUSB_BUS_SPEED = 0x22004C;

// Every request the library sends waits at most this long on the board.
constexpr uint32_t CyUSBTimeout = 42;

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

}  // namespace kelbus
