// Moving bytes to and from a board: vendor control requests, bulk transfers
// and the bus speed, through the transport table of the slot's driver
// (WinUSB or the CyUSB driver), the tables themselves, and the transport
// exports.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "api.h"
#include "cyusb.h"
#include "device.h"
#include "kelcommon/slot_table.h"
#include "kelcommon/winusb_api.h"
#include "usb_layer.h"
#include "win/handles.h"

namespace kelbus {
namespace {

namespace slots = kelcommon::slots;

using cyusb::CallerBytes;
using cyusb::LastErrorOr31;
using cyusb::ReturnToCaller;
using cyusb::VendorIn;
using cyusb::VendorOut;

// ---- WinUSB ------------------------------------------------------------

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

// The slot's one interface handle, shared by all its threads: made from the
// slot's file on first use, and not made again when that failed.
HANDLE WinUSBThreadHandle(TDeviceData& d) {
  if (d.HandleTable.empty()) {
    HANDLE iface = nullptr;
    if (!kelcommon::WinUsb_Initialize(d.hWinUSBFile, &iface)) iface = INVALID_HANDLE_VALUE;
    d.HandleTable.push_back({0, iface});
  }
  return d.HandleTable.front().hDevice;
}

// No thread owns a handle of its own: the shared one stays with the slot.
HANDLE WinUSBTakeThreadHandle(TDeviceData&) { return INVALID_HANDLE_VALUE; }

void WinUSBFreeHandle(HANDLE h) { kelcommon::WinUsb_Free(h); }

// A WinUSB slot's transfers all go through its one file.
void WinUSBCancelTransfers(TDeviceData& d) { slots::CancelPending(d.hWinUSBFile); }

DWORD WinUSBReadDeviceDescriptor(uint32_t Slot, uint8_t* pData, uint32_t& Size) {
  ULONG n = 0;
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (!kelcommon::WinUsb_GetDescriptor(h, 1, 0, 0x0409, pData, Size, &n))
    return HandleDeviceIOError(Slot, h);
  Size = n;
  return ERROR_SUCCESS;
}

// The exports check a failure for a removal; the record open, like the
// CyUSB read, only reports it.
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

bool WinUSBVendorWrite(HANDLE h, uint8_t Request, uint16_t Value, uint16_t Index, uint32_t Size,
                       const void* pData) {
  std::vector<uint8_t> buf = CallerBytes(pData, Size, 0);
  ULONG sent = 0;
  return WinUSBControl(h, SetupPacket(VendorOut, Request, Value, Index, Size), buf, sent);
}

bool WinUSBBulkTransfer(const TDeviceData&, HANDLE h, uint8_t Endpoint, void* pData,
                        uint32_t DataSize, uint32_t& BytesTransferred) {
  DWORD count = 0;
  SetLastError(ERROR_GEN_FAILURE);
  auto* data = static_cast<PUCHAR>(pData);
  const bool ok = (Endpoint & 0x80) != 0
                      ? kelcommon::WinUsb_ReadPipe(h, Endpoint, data, DataSize, &count, nullptr)
                      : kelcommon::WinUsb_WritePipe(h, Endpoint, data, DataSize, &count, nullptr);
  // The driver's count is not trusted past the buffer it was given. A
  // transfer that failed part way (a time-out, an abort) counts what it
  // moved as well.
  BytesTransferred = std::min<uint32_t>(count, DataSize);
  return ok;
}

// WinUSB has no abort request: cancelling the I/O on the slot's file ends
// the pipe requests made through its interface. The file is the slot's only
// while it holds its board: a file a close let go may be another's by now.
void WinUSBAbortBulkPipe(uint32_t Slot, uint8_t) {
  TDeviceData& d = DeviceTable[Slot];
  std::lock_guard lock(d.hHandleTableMutex);
  if (d.bGotHandle) WinUSBCancelTransfers(d);
}

// Pipe list of a WinUSB interface: pipe identifier in bits 0-7, type in 8-15.
DWORD WinUSBPipes(uint32_t Slot, uint32_t* PipeCount, uint32_t* pPipes) {
  HANDLE h = GetThreadDeviceHandle(Slot);
  USB_INTERFACE_DESCRIPTOR iface{};
  SetLastError(ERROR_GEN_FAILURE);
  if (!kelcommon::WinUsb_QueryInterfaceSettings(h, 0, &iface)) {
    StoreToCaller(PipeCount, uint32_t{0});
    return HandleDeviceIOError(Slot, h);
  }
  const uint32_t n = std::min<uint32_t>(LoadFromCaller(PipeCount), iface.bNumEndpoints);
  StoreToCaller(PipeCount, uint32_t{iface.bNumEndpoints});
  for (uint32_t i = 0; i < n; ++i) StoreToCaller(pPipes + i, uint32_t{0xFFFFFFFF});
  for (uint32_t i = 0; i < n; ++i) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!kelcommon::WinUsb_QueryPipe(h, 0, static_cast<UCHAR>(i), &pipe))
      return HandleDeviceIOError(Slot, h);
    StoreToCaller(pPipes + i, uint32_t{pipe.PipeId} | static_cast<uint32_t>(pipe.PipeType) << 8);
  }
  return ERROR_SUCCESS;
}

// ---- CyUSB driver --------------------------------------------------------

// Each thread opens the board's path for itself.
HANDLE CyUSBThreadHandle(TDeviceData& d) {
  return slots::ThreadHandle(d, [&] { return OpenSharedDevicePath(d.DevPath); });
}

HANDLE CyUSBTakeThreadHandle(TDeviceData& d) { return slots::TakeThreadHandle(d); }

void CyUSBFreeHandle(HANDLE h) { CloseHandle(h); }

void CyUSBCancelTransfers(TDeviceData& d) { slots::CancelTransfers(d); }

DWORD CyUSBReadDeviceDescriptor(uint32_t Slot, uint8_t* pData, uint32_t& Size) {
  return CyUSBControlRead(Slot, 0x80, 0x06, 0x0100, 0, Size, pData);
}

// A failed CyUSB read is reported as it is, never as a removal.
DWORD CyUSBVendorRead(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t& Size, void* pData, bool) {
  return CyUSBControlRead(Slot, VendorIn, Request, Value, Index, Size, pData);
}

bool CyUSBVendorWrite(HANDLE h, uint8_t Request, uint16_t Value, uint16_t Index, uint32_t Size,
                      const void* pData) {
  return cyusb::VendorWrite(h, CyUSBTimeout, Request, Value, Index, Size, pData);
}

// The two generations of the driver differ only here: the newer one is told
// the buffer's length.
bool CyUSBBulkTransfer(const TDeviceData& d, HANDLE h, uint8_t Endpoint, void* pData,
                       uint32_t DataSize, uint32_t& BytesTransferred) {
  CyUSBTransferHeader header{};
  header.TimeOut = CyUSBTimeout;
  if (d.USBDriverType == dtCyUSB3) header.BufferLength = DataSize;
  return cyusb::BulkTransfer(h, header, Endpoint, pData, DataSize, BytesTransferred);
}

void CyUSBAbortBulkPipe(uint32_t Slot, uint8_t Endpoint) {
  cyusb::AbortPipe(GetThreadDeviceHandle(Slot), Endpoint);
}

TUSBSpeed CyUSBBusSpeed(HANDLE h) {
  uint32_t in = 0;
  uint32_t out = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_CYUSB_BUS_SPEED, &in, sizeof in, &out, sizeof out, &returned,
                       nullptr) ||
      returned != sizeof out || (out != usLowFull && out != usHigh))
    return usUnknown;
  return static_cast<TUSBSpeed>(out);
}

// A failure that leaves its reason in the last error, for the table of a
// slot without a board.
bool Refused() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace

constinit const TUSBTransport WinUSBTransport{
    .ThreadHandle = WinUSBThreadHandle,
    .TakeThreadHandle = WinUSBTakeThreadHandle,
    .FreeHandle = WinUSBFreeHandle,
    .CancelTransfers = WinUSBCancelTransfers,
    .ReadDeviceDescriptor = WinUSBReadDeviceDescriptor,
    .VendorRead = WinUSBVendorRead,
    .VendorWrite = WinUSBVendorWrite,
    .BulkTransfer = WinUSBBulkTransfer,
    .AbortBulkPipe = WinUSBAbortBulkPipe,
    .AbortPipe = nullptr,
    .BusSpeed = nullptr,
    .GetPipes = WinUSBPipes,
};

constinit const TUSBTransport CyUSBTransport{
    .ThreadHandle = CyUSBThreadHandle,
    .TakeThreadHandle = CyUSBTakeThreadHandle,
    .FreeHandle = CyUSBFreeHandle,
    .CancelTransfers = CyUSBCancelTransfers,
    .ReadDeviceDescriptor = CyUSBReadDeviceDescriptor,
    .VendorRead = CyUSBVendorRead,
    .VendorWrite = CyUSBVendorWrite,
    .BulkTransfer = CyUSBBulkTransfer,
    .AbortBulkPipe = CyUSBAbortBulkPipe,
    .AbortPipe = cyusb::AbortPipe,
    .BusSpeed = CyUSBBusSpeed,
    .GetPipes = nullptr,
};

constinit const TUSBTransport NoTransport{
    .ThreadHandle = [](TDeviceData&) { return INVALID_HANDLE_VALUE; },
    .TakeThreadHandle = [](TDeviceData&) { return INVALID_HANDLE_VALUE; },
    .FreeHandle = [](HANDLE) {},
    .CancelTransfers = [](TDeviceData&) {},
    .ReadDeviceDescriptor = [](uint32_t, uint8_t*, uint32_t&) -> DWORD {
      return ERROR_NOT_SUPPORTED;
    },
    .VendorRead = [](uint32_t, uint8_t, uint16_t, uint16_t, uint32_t&, void*, bool) -> DWORD {
      return ERROR_NOT_SUPPORTED;
    },
    .VendorWrite = [](HANDLE, uint8_t, uint16_t, uint16_t, uint32_t, const void*) {
      return Refused();
    },
    .BulkTransfer = [](const TDeviceData&, HANDLE, uint8_t, void*, uint32_t, uint32_t&) {
      return Refused();
    },
    .AbortBulkPipe = [](uint32_t, uint8_t) {},
    .AbortPipe = nullptr,
    .BusSpeed = nullptr,
    .GetPipes = nullptr,
};

DWORD CyUSBControlRead(uint32_t Slot, uint8_t RequestType, uint8_t Request, uint16_t Value,
                       uint16_t Index, uint32_t& Size, void* pData) {
  return cyusb::ControlRead(GetThreadDeviceHandle(Slot), CyUSBTimeout, RequestType, Request, Value,
                            Index, Size, pData);
}

DWORD ControlReadOwnTransport(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                              uint32_t& Size, void* pData) {
  return SlotTransport(Slot).VendorRead(Slot, Request, Value, Index, Size, pData, false);
}

DWORD VendorReadImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                     uint32_t& Size, void* pData) {
  return SlotTransport(Slot).VendorRead(Slot, Request, Value, Index, Size, pData, true);
}

DWORD VendorWriteImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t Size, const void* pData) {
  const TUSBTransport& transport = SlotTransport(Slot);
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (transport.VendorWrite(h, Request, Value, Index, Size, pData)) return ERROR_SUCCESS;
  return HandleDeviceIOError(Slot, h);
}

DWORD BulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                   uint32_t& BytesTransferred) {
  const TDeviceData& d = DeviceTable[Slot];
  const TUSBTransport& transport = *d.Transport.load();
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (transport.BulkTransfer(d, h, static_cast<uint8_t>(PipeID), pData, DataSize,
                             BytesTransferred))
    return ERROR_SUCCESS;
  return HandleDeviceIOError(Slot, h);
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

// A driver without the speed request leaves the speed unknown; only an
// answer is kept.
TUSBSpeed QueryUSBSpeed(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  std::atomic_ref<TUSBSpeed> speed(d.Caps.USBSpeed);
  if (speed != usUnknown) return speed;
  const TUSBTransport& transport = *d.Transport.load();
  if (transport.BusSpeed == nullptr) return usUnknown;
  const TUSBSpeed answer = transport.BusSpeed(GetThreadDeviceHandle(Slot));
  if (answer != usUnknown) speed = answer;
  return answer;
}

void AbortBulkPipe(uint32_t Slot, uint32_t PipeID) {
  SlotTransport(Slot).AbortBulkPipe(Slot, static_cast<uint8_t>(PipeID));
}

// Where the driver has no abort request, sending one would fail and mark a
// working board removed.
DWORD AbortPipeRequest(uint32_t Slot, uint8_t PipeID) {
  const TUSBTransport& transport = SlotTransport(Slot);
  if (transport.AbortPipe == nullptr) return ERROR_NOT_SUPPORTED;
  HANDLE h = GetThreadDeviceHandle(Slot);
  if (transport.AbortPipe(h, PipeID)) return ERROR_SUCCESS;
  return HandleDeviceIOError(Slot, h);
}

}  // namespace kelbus

namespace kelbus::api {
namespace {

uint32_t BulkExport(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize,
                    uint32_t* BytesTransferred) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    uint32_t count = 0;
    const DWORD r = CallerBulkTransfer(slot, PipeID, pData, DataSize, count);
    StoreToCaller(BytesTransferred, count);
    return r;
  });
}

}  // namespace

uint32_t GenericVendorRead(uint32_t DeviceIndex, uint8_t Request, uint16_t Value, uint16_t Index,
                           uint32_t* DataSize, void* pData) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    uint32_t size = LoadFromCaller(DataSize);
    if (size > identity::MaxControlData) return ERROR_INVALID_PARAMETER;
    const DWORD r = VendorReadImpl(slot, Request, Value, Index, size, pData);
    StoreToCaller(DataSize, size);
    return r;
  });
}

uint32_t GenericVendorWrite(uint32_t DeviceIndex, uint8_t Request, uint16_t Value, uint16_t Index,
                            uint32_t DataSize, void* pData) {
  return identity::VendorWriteExport<TKelbusLayer>(DeviceIndex, Request, Value, Index, DataSize,
                                                   pData);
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
    const TUSBTransport& transport = *d.Transport.load();
    if (transport.GetPipes == nullptr) return ERROR_NOT_SUPPORTED;
    return transport.GetPipes(slot, PipeCount, pPipes);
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
