// The WinUSB boards' interface: the device-interface class they are listed
// under, and the requests the WinUSB stand-in (libwinusb.so) sends on a
// WinUSB device file, one per WinUsb_* operation, which the device's driver
// decodes. The stand-in reaches its device only through these, so a WinUSB
// device backed by a real driver would answer the same codes.
//
//   code                          in                          out
//   IOCTL_WINUSB_QUERY_INTERFACE  alternate setting (1 byte)  USB_INTERFACE_DESCRIPTOR
//   IOCTL_WINUSB_QUERY_PIPE       alternate, pipe index       WINUSB_PIPE_INFORMATION
//   IOCTL_WINUSB_CONTROL_TRANSFER WINUSB_SETUP_PACKET         the data stage, either way
//   IOCTL_WINUSB_READ_PIPE        pipe ID (1 byte)            the bytes read
//   IOCTL_WINUSB_WRITE_PIPE       pipe ID (1 byte)            the bytes to write
//
// Bytes returned count the data moved. An alternate setting or pipe index
// the interface lacks fails with ERROR_NO_MORE_ITEMS; a file that is no
// WinUSB device refuses every code with ERROR_INVALID_FUNCTION.
#pragma once
#include "win/base.h"
#include "win/guid.h"

// The device-interface class the boards on WinUSB are listed under.
inline constexpr GUID WinUSBInterfaceGUID{
    0x88D87F5A, 0xEA16, 0x93FC, {0x21, 0x65, 0x39, 0xC9, 0x1C, 0x36, 0xC9, 0x6E}};

// Device type 0x22 (unknown), functions 0x900-0x904, any access.
inline constexpr DWORD IOCTL_WINUSB_QUERY_INTERFACE = 0x222400;
inline constexpr DWORD IOCTL_WINUSB_QUERY_PIPE = 0x222404;
inline constexpr DWORD IOCTL_WINUSB_CONTROL_TRANSFER = 0x22240B;
inline constexpr DWORD IOCTL_WINUSB_READ_PIPE = 0x22240F;
inline constexpr DWORD IOCTL_WINUSB_WRITE_PIPE = 0x222413;
