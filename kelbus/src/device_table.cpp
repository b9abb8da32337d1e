// The 32-slot device table: index resolution, the scan that fills slots,
// the per-thread device handles, removal, and the device-table exports.
#include <algorithm>
#include <functional>

#include "adc_cont.h"
#include "api.h"
#include "cyusb.h"
#include "device.h"
#include "kelcommon/slot_table.h"
#include "kelcommon/winusb_api.h"
#include "usb_layer.h"
#include "win/handles.h"
#include "win/setupapi.h"
#include "win/winusb_driver.h"

namespace kelbus {

namespace slots = kelcommon::slots;

// Constructed before any other static object of the library, so the
// load-time scan finds the table and its slot locks ready.
TDeviceData DeviceTable[MaxDevices] __attribute__((init_priority(101)));

namespace {

HANDLE OpenDevicePath(const std::string& path, DWORD shareMode) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Under the slot's lock: frees every handle of the slot's table, as its
// transport frees them, and empties it. A transfer still pending on the
// board ends first: freeing its handle alone would leave its thread blocked.
void ReleaseHandleTable(TDeviceData& d) {
  const TUSBTransport& transport = *d.Transport.load();
  transport.CancelTransfers(d);
  for (const THandleEntry& e : d.HandleTable)
    if (e.hDevice != INVALID_HANDLE_VALUE) transport.FreeHandle(e.hDevice);
  d.HandleTable.clear();
}

// Under the slot's lock: releases the board's handles and marks the slot
// free; the code of Kelbus_CloseDevice.
DWORD ReleaseBoard(TDeviceData& d) {
  d.bDeviceWasHere = false;
  DWORD result = ERROR_SUCCESS;
  try {
    ReleaseHandleTable(d);
    if (d.hWinUSBFile != nullptr) CloseHandle(d.hWinUSBFile);
  } catch (...) {
    result = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
  }
  d.bGotHandle = false;
  d.hWinUSBFile = nullptr;
  return result;
}

// The record and the output stream are over when a slot is filled or its
// board removed.
void EndRecordState(TDeviceData& d) {
  d.bOpen = false;
  d.DAC.bDACOpen = false;
  d.DAC.bDACClosing = false;
}

bool HeldBy(const std::string& path, std::string TDeviceData::*field) {
  return std::any_of(std::begin(DeviceTable), std::end(DeviceTable), [&](TDeviceData& d) {
    std::lock_guard lock(d.hHandleTableMutex);
    return d.bGotHandle && d.*field == path;
  });
}

// A refilled slot starts from an empty handle table, so it never hands out a
// handle left from an earlier board, and takes the transport of its new
// board.
void FillSlot(uint32_t slot, HANDLE handle, HANDLE winUSBFile, TUSBDriverType type,
              const TUSBTransport& transport, const std::string& devPath,
              const std::string& winUSBPath) {
  TDeviceData& d = DeviceTable[slot];
  std::lock_guard lock(d.hHandleTableMutex);
  ReleaseHandleTable(d);
  d.USBDriverType = type;
  d.Transport = &transport;
  d.HandleTable.push_back({GetCurrentThreadId(), handle});
  d.hWinUSBFile = winUSBFile;
  d.DevPath = devPath;
  d.WinUSBPath = winUSBPath;
  EndRecordState(d);
  d.bGotHandle = true;
}

void ScanCyUSB() {
  for (const std::string& path : kelcommon::EnumDeviceInterfacePaths(CyUSBInterfaceGUID)) {
    if (HeldBy(path, &TDeviceData::DevPath)) continue;
    HANDLE h = OpenSharedDevicePath(path);
    if (h == INVALID_HANDLE_VALUE) continue;
    const uint32_t slot = slots::FreeSlot(DeviceTable);
    if (slot == MaxDevices) {
      CloseHandle(h);
      return;
    }
    FillSlot(slot, h, nullptr, QueryCyUSBDriverType(h), CyUSBTransport, path, {});
  }
}

// The exclusive open keeps a board this process holds from entering twice,
// but not one unplugged and replugged under a new handle between calls: the
// private path closes that gap.
void ScanWinUSB() {
  for (const std::string& path : kelcommon::EnumDeviceInterfacePaths(WinUSBInterfaceGUID)) {
    if (HeldBy(path, &TDeviceData::WinUSBPath)) continue;
    HANDLE file = OpenDevicePath(path, 0);
    if (file == INVALID_HANDLE_VALUE) continue;
    HANDLE iface = nullptr;
    if (!kelcommon::WinUsb_Initialize(file, &iface)) {
      CloseHandle(file);
      continue;
    }
    const uint32_t slot = slots::FreeSlot(DeviceTable);
    if (slot == MaxDevices) {
      kelcommon::WinUsb_Free(iface);
      CloseHandle(file);
      return;
    }
    FillSlot(slot, iface, file, dtWinUSB, WinUSBTransport, {}, path);
  }
}

// Threads of the slot's list, handed out under its lock and used after it:
// stopping a thread may need the lock.
template <class Pick>
std::vector<std::shared_ptr<TWorkerThread>> ListedWorkers(uint32_t Slot, Pick pick) {
  TDeviceData& d = DeviceTable[Slot];
  std::lock_guard lock(d.hWorkerMutex);
  return std::invoke(pick, d.Workers);
}

}  // namespace

HANDLE OpenSharedDevicePath(const std::string& path) {
  return OpenDevicePath(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

DWORD CheckDeviceIndex(uint32_t& DeviceIndex) { return slots::ResolveSlot(DeviceTable, DeviceIndex); }

DWORD ValidateDevice(uint32_t& DeviceIndex) {
  if (DWORD r = CheckDeviceIndex(DeviceIndex)) return r;
  return OpenDeviceRecord(DeviceIndex);
}

// A slot without a device keeps its old transport; opening on its behalf
// would leave an entry that a later board in the slot inherits.
HANDLE GetThreadDeviceHandle(uint32_t Slot) {
  return slots::BoardThreadHandle(DeviceTable[Slot], [](TDeviceData& d) {
    return d.Transport.load()->ThreadHandle(d);
  });
}

void ReleaseThreadDeviceHandle(uint32_t Slot) {
  slots::ReleaseThreadHandle(DeviceTable[Slot], [](TDeviceData& d) {
    return d.Transport.load()->TakeThreadHandle(d);
  });
}

TUSBDriverType QueryCyUSBDriverType(HANDLE Handle) {
  uint32_t version = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(Handle, IOCTL_CYUSB_DRIVER_VERSION, &version, sizeof version, &version,
                       sizeof version, &returned, nullptr))
    return dtCyUSB2;
  return version == 0x01020100 || version == 0x010303E7 ? dtCyUSB3 : dtCyUSB2;
}

void ScanDevices() {
  ScanCyUSB();
  if (kelcommon::WinUSBLoaded) ScanWinUSB();
}

// The workers are told of a removal; the record ends with the board.
DWORD HandleDeviceIOError(uint32_t Slot, HANDLE Used) {
  return slots::DeviceIOError(
      DeviceTable[Slot], Used, [Slot] { InterruptSlotWorkers(Slot); },
      [](TDeviceData& d) {
        ReleaseBoard(d);
        EndRecordState(d);
      });
}

void StopSlotWorkers(uint32_t Slot) {
  for (const auto& w : ListedWorkers(Slot, &TSlotWorkers::TakeAll)) w->Stop();
}

void InterruptSlotWorkers(uint32_t Slot) {
  for (const auto& w : ListedWorkers(Slot, &TSlotWorkers::Running)) w->Interrupt();
}

void EndSlotWaits(uint32_t Slot, bool forever) {
  TDeviceData& d = DeviceTable[Slot];
  d.Waits.End(
      [&] {
        std::lock_guard lock(d.hHandleTableMutex);
        if (d.bGotHandle) d.Transport.load()->CancelTransfers(d);
      },
      forever);
}

}  // namespace kelbus

namespace kelcommon {

// The worker threads give their handles back to this library's table.
void ReleaseThreadDeviceHandle(uint32_t Slot) { kelbus::ReleaseThreadDeviceHandle(Slot); }

}  // namespace kelcommon

namespace kelbus::api {

uint32_t GetDevices(void) {
  try {
    ScanDevices();
    uint32_t mask = 0;
    for (uint32_t i = 0; i < MaxDevices; ++i)
      if (OpenDeviceRecord(i) == ERROR_SUCCESS) mask |= 1u << i;
    return mask;
  } catch (...) {
    return 0;
  }
}

uint32_t ResolveDeviceIndex(uint32_t DeviceIndex) {
  const DWORD r = CheckDeviceIndex(DeviceIndex);
  SetLastError(r);
  return r == ERROR_SUCCESS ? DeviceIndex : 0xFFFFFFFF;
}

uint32_t ClearDevices(void) {
  for (uint32_t i = MaxDevices; i-- > 0;) {
    TDeviceData& d = DeviceTable[i];
    if (!d.bGotHandle) {
      d.bDeviceWasHere = false;
      continue;
    }
    if (Guarded([&] { return OpenDeviceRecord(i); }) != ERROR_SUCCESS || !d.Caps.bGetName) continue;
    uint8_t name[514];
    uint32_t size = sizeof name;
    // The handle the probe goes through.
    HANDLE h = GetThreadDeviceHandle(i);
    const DWORD probe =
        GenericVendorRead(i, identity::ReqProductName, identity::ProductNameString, 0, &size, name);
    if (probe == ERROR_SUCCESS) continue;
    SetLastError(probe);
    HandleDeviceIOError(i, h);
  }
  return ERROR_SUCCESS;
}

uint32_t Kelbus_CloseDevice(uint32_t DeviceIndex) {
  return Guarded([&]() -> DWORD {
    if (DWORD r = CheckDeviceIndex(DeviceIndex)) return r;
    TDeviceData& d = DeviceTable[DeviceIndex];
    // A thread still waiting on the board once its handles are gone could
    // not be ended any more: the workers stop and the callers' waits end
    // (995) first. A removed slot's threads ended with the board. The
    // stream they ran goes with them.
    if (d.bGotHandle) {
      StopSlotWorkers(DeviceIndex);
      EndSlotWaits(DeviceIndex, false);
    }
    ReleaseClosedStream(d);
    std::lock_guard lock(d.hHandleTableMutex);
    if (d.bGotHandle) return ReleaseBoard(d);
    if (!d.bDeviceWasHere) return ERROR_INVALID_HANDLE;
    d.bDeviceWasHere = false;
    return ERROR_SUCCESS;
  });
}

uint32_t Kelbus_ReloadDeviceLinks(void) {
  return Guarded([]() -> DWORD {
    for (uint32_t i = 0; i < MaxDevices; ++i) Kelbus_CloseDevice(i);
    ScanDevices();
    return ERROR_SUCCESS;
  });
}

uint32_t GetDeviceHandle(uint32_t DeviceIndex, uintptr_t* Handle) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    HANDLE h = GetThreadDeviceHandle(slot);
    const DWORD openError = GetLastError();
    StoreToCaller(Handle, reinterpret_cast<uintptr_t>(h));
    if (h != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    return openError != 0 ? openError : ERROR_GEN_FAILURE;
  });
}

}  // namespace kelbus::api
