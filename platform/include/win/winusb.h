// WinUSB types and the signatures of its eight entry points. The library is
// bound at run time ("WinUSB.dll", LoadLibrary + GetProcAddress), so only
// function-pointer types are declared here.
#pragma once
#include "win/base.h"
#include "win/handles.h"

using WINUSB_INTERFACE_HANDLE = void*;
using PUCHAR = UCHAR*;
using PULONG = ULONG*;
using LPOVERLAPPED = OVERLAPPED*;

// Fixed to a 32-bit underlying type, so PipeType fills four bytes and WINUSB_PIPE_INFORMATION
// keeps its 12-byte size.
enum USBD_PIPE_TYPE : int32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

#pragma pack(push, 1)
// The eight bytes of a control request's setup stage, the input of IOCTL_WINUSB_CONTROL_TRANSFER;
// packing keeps the three 16-bit fields right after the two request bytes.
struct WINUSB_SETUP_PACKET {
  UCHAR RequestType;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Length;
};

// Nine single-byte fields as a USB interface descriptor lays them out, the output of
// IOCTL_WINUSB_QUERY_INTERFACE for one alternate setting.
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
#pragma pack(pop)
// Both records cross the device file as raw bytes, so any other size would shift every field the
// driver decodes.
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

// Not packed: natural alignment puts one pad byte before MaximumPacketSize and three after
// Interval, 4 + 1 + 1 + 2 + 1 + 3 = 12 bytes, the output of IOCTL_WINUSB_QUERY_PIPE.
struct WINUSB_PIPE_INFORMATION {
  USBD_PIPE_TYPE PipeType;
  UCHAR PipeId;
  USHORT MaximumPacketSize;
  UCHAR Interval;
};
static_assert(sizeof(WINUSB_PIPE_INFORMATION) == 12);

// The descriptor-type argument to WinUsb_GetDescriptor that asks for the device descriptor.
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;

using PFN_WinUsb_Initialize = BOOL (*)(HANDLE DeviceHandle,
                                       WINUSB_INTERFACE_HANDLE* InterfaceHandle);
using PFN_WinUsb_Free = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle);
using PFN_WinUsb_ControlTransfer = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                            WINUSB_SETUP_PACKET SetupPacket, PUCHAR Buffer,
                                            ULONG BufferLength, PULONG LengthTransferred,
                                            LPOVERLAPPED Overlapped);
using PFN_WinUsb_GetDescriptor = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                          UCHAR DescriptorType, UCHAR Index, USHORT LanguageID,
                                          PUCHAR Buffer, ULONG BufferLength,
                                          PULONG LengthTransferred);
using PFN_WinUsb_QueryInterfaceSettings = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                                   UCHAR AlternateInterfaceNumber,
                                                   USB_INTERFACE_DESCRIPTOR* UsbAltInterfaceDescriptor);
using PFN_WinUsb_QueryPipe = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle,
                                      UCHAR AlternateInterfaceNumber, UCHAR PipeIndex,
                                      WINUSB_PIPE_INFORMATION* PipeInformation);
using PFN_WinUsb_WritePipe = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                      PUCHAR Buffer, ULONG BufferLength,
                                      PULONG LengthTransferred, LPOVERLAPPED Overlapped);
using PFN_WinUsb_ReadPipe = BOOL (*)(WINUSB_INTERFACE_HANDLE InterfaceHandle, UCHAR PipeID,
                                     PUCHAR Buffer, ULONG BufferLength,
                                     PULONG LengthTransferred, LPOVERLAPPED Overlapped);
