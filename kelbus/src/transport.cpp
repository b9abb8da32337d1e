// Moving bytes to and from a board: vendor control requests, bulk transfers
// and the bus speed, over the CyUSB driver or WinUSB as the slot's driver
// type says, and the transport exports.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "api.h"
#include "cyusb.h"
#include "device.h"
#include "kelcommon/winusb_api.h"
#include "win/handles.h"

namespace kelbus {
namespace {

using cyusb::CallerBytes;
using cyusb::LastErrorOr31;
using cyusb::ReturnToCaller;
using cyusb::VendorIn;
using cyusb::VendorOut;

WINUSB_SETUP_PACKET SetupPacket(uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, uint32_t size) {
  return WINUSB_SETUP_PACKET{requestType, request, value, index, static_cast<USHORT>(size)};
}

// A WinUSB control transfer; false leaves the reason in the last error.
bool WinUSBControl(HANDLE h, const WINUSB_SETUP_PACKET& setup, std::vector<uint8_t>& buf,
                   ULONG& transferred) {
  transferred = 0;
  return kelcommon::WinUsb_ControlTransfer(h, setup, buf.data(), static_cast<ULONG>(buf.size()),
                                           &transferred, nullptr);
}

// A WinUSB vendor read. The exports check a failure for a removal; the
// record open, like the CyUSB read, only reports it.
DWORD WinUSBVendorRead(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                       uint32_t& Size, void* pData, bool checkRemoval) {
  std::vector<uint8_t> buf = CallerBytes(pData, Size, 0);
  ULONG got = 0;
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (!WinUSBControl(h, SetupPacket(VendorIn, Request, Value, Index, Size), buf, got))
    return checkRemoval ? HandleDeviceIOError(Slot, h) : LastErrorOr31();
  const uint32_t n = std::min<uint32_t>(got, Size);
  ReturnToCaller(pData, buf.data(), n);
  Size = n;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CyUSBControlRead(uint32_t Slot, uint8_t RequestType, uint8_t Request, uint16_t Value,
                       uint16_t Index, uint32_t& Size, void* pData) {
  return cyusb::ControlRead(GetThreadDeviceHandle(Slot), CyUSBTimeout, RequestType, Request, Value,
                            Index, Size, pData);
}

DWORD ControlReadOwnTransport(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                              uint32_t& Size, void* pData) {
  if (DeviceTable[Slot].USBDriverType != dtWinUSB)
    return CyUSBControlRead(Slot, VendorIn, Request, Value, Index, Size, pData);
  return WinUSBVendorRead(Slot, Request, Value, Index, Size, pData, false);
}

DWORD VendorReadImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                     uint32_t& Size, void* pData) {
  switch (DeviceTable[Slot].USBDriverType) {
    case dtWinUSB:
      return WinUSBVendorRead(Slot, Request, Value, Index, Size, pData, true);
    case dtCyUSB2:
    case dtCyUSB3:
      return CyUSBControlRead(Slot, VendorIn, Request, Value, Index, Size, pData);
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

DWORD VendorWriteImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t Size, const void* pData) {
  const TUSBDriverType type = DeviceTable[Slot].USBDriverType;
  if (type != dtWinUSB && type != dtCyUSB2 && type != dtCyUSB3) return ERROR_NOT_SUPPORTED;
  HANDLE h = GetThreadDeviceHandle(Slot);
  bool ok = false;
  if (type == dtWinUSB) {
    std::vector<uint8_t> buf = CallerBytes(pData, Size, 0);
    ULONG sent = 0;
    ok = WinUSBControl(h, SetupPacket(VendorOut, Request, Value, Index, Size), buf, sent);
  } else {
    ok = cyusb::VendorWrite(h, CyUSBTimeout, Request, Value, Index, Size, pData);
  }
  return ok ? ERROR_SUCCESS : HandleDeviceIOError(Slot, h);
}

DWORD BulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                   uint32_t& BytesTransferred) {
  const TUSBDriverType type = DeviceTable[Slot].USBDriverType;
  const uint8_t endpoint = static_cast<uint8_t>(PipeID);
  const bool in = (PipeID & 0x80) != 0;
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (type == dtCyUSB2 || type == dtCyUSB3) {
    CyUSBTransferHeader header{};
    header.TimeOut = CyUSBTimeout;
    if (type == dtCyUSB3) header.BufferLength = DataSize;
    if (!cyusb::BulkTransfer(h, header, endpoint, pData, DataSize, BytesTransferred))
      return HandleDeviceIOError(Slot, h);
    return ERROR_SUCCESS;
  }
  if (type != dtWinUSB) return ERROR_NOT_SUPPORTED;
  DWORD count = 0;
  SetLastError(ERROR_GEN_FAILURE);
  auto* data = static_cast<PUCHAR>(pData);
  const bool ok = in ? kelcommon::WinUsb_ReadPipe(h, endpoint, data, DataSize, &count, nullptr)
                     : kelcommon::WinUsb_WritePipe(h, endpoint, data, DataSize, &count, nullptr);
  // The driver's count is not trusted past the buffer it was given. A
  // transfer that failed part way (a time-out, an abort) counts what it
  // moved as well.
  BytesTransferred = std::min<uint32_t>(count, DataSize);
  return ok ? ERROR_SUCCESS : HandleDeviceIOError(Slot, h);
}

// The caller's whole buffer is proved before a private copy of its size is
// made, so a size the caller does not have never becomes an allocation; a
// read proves it writable before the board's data leaves the pipe.
DWORD CallerBulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                         uint32_t& BytesTransferred, DWORD fault) {
  return DeviceTable[Slot].Waits.Run([&]() -> DWORD {
    const bool in = (PipeID & 0x80) != 0;
    if (in && !win::CallerWritable(pData, DataSize)) return fault;
    if (!in) {
      try {
        win::ProbeCallerReadable(pData, DataSize, fault);
      } catch (const win::ResultError& e) {
        return e.code;
      }
    }
    const auto buf = std::make_unique_for_overwrite<uint8_t[]>(DataSize);
    if (!in && !win::CopyFromCaller(buf.get(), pData, DataSize)) return fault;
    const DWORD r = BulkTransfer(Slot, PipeID, buf.get(), DataSize, BytesTransferred);
    if (in && !win::CopyToCaller(pData, buf.get(), BytesTransferred)) return fault;
    return r;
  });
}

DWORD CyUSBLoaderWrite(HANDLE Handle, uint8_t Request, uint16_t Value, uint16_t Index,
                       std::string_view Data) {
  const auto size = static_cast<uint32_t>(Data.size());
  if (!cyusb::VendorWrite(Handle, CyUSBTimeout, Request, Value, Index, size, Data.data()))
    return LastErrorOr31();
  return ERROR_SUCCESS;
}

TUSBSpeed QueryUSBSpeed(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  std::atomic_ref<TUSBSpeed> speed(d.Caps.USBSpeed);
  if (speed != usUnknown) return speed;
  // The speed request exists on the CyUSB driver only.
  if (d.USBDriverType != dtCyUSB2 && d.USBDriverType != dtCyUSB3) return usUnknown;
  uint32_t in = 0;
  uint32_t out = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(GetThreadDeviceHandle(Slot), IOCTL_CYUSB_BUS_SPEED, &in, sizeof in, &out,
                       sizeof out, &returned, nullptr) ||
      returned != sizeof out || (out != usLowFull && out != usHigh))
    return usUnknown;
  speed = static_cast<TUSBSpeed>(out);
  return speed;
}

// WinUSB has no abort request: cancelling the I/O on the slot's file ends
// the pipe requests made through its interface.
void AbortBulkPipe(uint32_t Slot, uint32_t PipeID) {
  if (DeviceTable[Slot].USBDriverType == dtWinUSB) {
    CancelIoEx(DeviceTable[Slot].hWinUSBFile, nullptr);
    return;
  }
  cyusb::AbortPipe(GetThreadDeviceHandle(Slot), uint8_t(PipeID));
}

}  // namespace kelbus

namespace kelbus::api {
namespace {

// The exports carry a 16-bit data stage; a larger size would be cut short on
// the wire while the call reported success.
constexpr uint32_t MaxControlData = 0xFFFF;

uint32_t BulkExport(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize,
                    uint32_t* BytesTransferred) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    uint32_t count = 0;
    const DWORD r = CallerBulkTransfer(slot, PipeID, pData, DataSize, count);
    StoreToCaller(BytesTransferred, count);
    return r;
  });
}

// Pipe list of a WinUSB interface: pipe identifier in bits 0-7, type in 8-15.
DWORD WinUSBPipes(uint32_t slot, uint32_t* PipeCount, uint32_t* pPipes) {
  HANDLE h = GetThreadDeviceHandle(slot);
  USB_INTERFACE_DESCRIPTOR iface{};
  SetLastError(ERROR_GEN_FAILURE);
  if (!kelcommon::WinUsb_QueryInterfaceSettings(h, 0, &iface)) {
    StoreToCaller(PipeCount, uint32_t{0});
    return HandleDeviceIOError(slot, h);
  }
  const uint32_t n = std::min<uint32_t>(LoadFromCaller(PipeCount), iface.bNumEndpoints);
  StoreToCaller(PipeCount, uint32_t{iface.bNumEndpoints});
  for (uint32_t i = 0; i < n; ++i) StoreToCaller(pPipes + i, uint32_t{0xFFFFFFFF});
  for (uint32_t i = 0; i < n; ++i) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!kelcommon::WinUsb_QueryPipe(h, 0, static_cast<UCHAR>(i), &pipe))
      return HandleDeviceIOError(slot, h);
    StoreToCaller(pPipes + i, uint32_t{pipe.PipeId} | static_cast<uint32_t>(pipe.PipeType) << 8);
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value, uint16_t Index,
                           uint32_t* DataSize, void* pData) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    uint32_t size = LoadFromCaller(DataSize);
    if (size > MaxControlData) return ERROR_INVALID_PARAMETER;
    const DWORD r = VendorReadImpl(slot, Request, Value, Index, size, pData);
    StoreToCaller(DataSize, size);
    return r;
  });
}

uint32_t GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request, uint16_t Value, uint16_t Index,
                            uint32_t DataSize, void* pData) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (DataSize > MaxControlData) return ERROR_INVALID_PARAMETER;
    return VendorWriteImpl(slot, Request, Value, Index, DataSize, pData);
  });
}

uint32_t ZBR_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize,
                           uint32_t* BytesRead) {
  return BulkExport(DeviceIndex, PipeID | 0x80, pData, DataSize, BytesRead);
}

uint32_t ZBR_GenericBulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData,
                            uint32_t DataSize, uint32_t* BytesWritten) {
  return BulkExport(DeviceIndex, PipeID & ~uint32_t{0x80}, pData, DataSize, BytesWritten);
}

uint32_t GetPipes(uint32_t DeviceIndex, uint32_t* PipeCount, uint32_t* pPipes) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (d.USBDriverType != dtWinUSB) return ERROR_NOT_SUPPORTED;
    return WinUSBPipes(slot, PipeCount, pPipes);
  });
}

uint32_t DEB_SetInterface(uint32_t DeviceIndex, uint16_t) {
  return RunExport(DeviceIndex, [](uint32_t, TDeviceData&) -> DWORD { return ERROR_NOT_SUPPORTED; });
}

uint32_t DEB_BulkIn() { return ERROR_NOT_SUPPORTED; }

uint32_t DEB_BulkOut(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize) {
  uint32_t written = 0;
  return ZBR_GenericBulkOut(DeviceIndex, PipeID, pData, DataSize, &written);
}

}  // namespace kelbus::api
