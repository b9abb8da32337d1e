// The 32-slot device table: index resolution, the scan that fills slots with
// the watchdog boards, the per-thread device handles, removal, and closing.
#include <algorithm>
#include <array>
#include <functional>

#include "api.h"
#include "device.h"
#include "kelcommon/setupdi.h"
#include "kelcommon/slot_table.h"
#include "products.h"
#include "win/cyusb.h"
#include "win/handles.h"

namespace kelguard {

namespace slots = kelcommon::slots;

// Constructed before any other static object of the library, so the
// load-time scan finds the table and its slot locks ready.
TDeviceData DeviceTable[MaxDevices] __attribute__((init_priority(101)));

namespace {

// The standard device-descriptor read; idProduct is the word at byte 10.
constexpr uint32_t DeviceDescriptorSize = 18;
constexpr size_t ProductIdOffset = 10;

HANDLE OpenDevicePath(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Under the slot's lock: closes every handle of the slot's table and
// empties it. A transfer still pending on a handle ends first: closing the
// handle alone would leave its thread blocked.
void ReleaseHandleTable(TDeviceData& d) {
  slots::CancelTransfers(d);
  for (const THandleEntry& e : d.HandleTable)
    if (e.hDevice != INVALID_HANDLE_VALUE) CloseHandle(e.hDevice);
  d.HandleTable.clear();
}

// Under the slot's lock: lets the board go.
void ReleaseBoard(TDeviceData& d) {
  d.bDeviceWasHere = false;
  ReleaseHandleTable(d);
  d.bGotHandle = false;
}

bool HeldBy(const std::string& path) {
  return std::any_of(std::begin(DeviceTable), std::end(DeviceTable), [&](TDeviceData& d) {
    std::lock_guard lock(d.hHandleTableMutex);
    return d.bGotHandle && d.DevPath == path;
  });
}

// The product ID of the board behind a handle, from its device descriptor;
// 0 when the descriptor cannot be read in full.
uint32_t ProductIdOf(HANDLE h) {
  std::array<uint8_t, DeviceDescriptorSize> desc{};
  uint32_t size = DeviceDescriptorSize;
  if (CyUSBControlRead(h, 0, 0x06, 0x0100, 0, size, desc.data()) != ERROR_SUCCESS ||
      size < DeviceDescriptorSize)
    return 0;
  return desc[ProductIdOffset] | desc[ProductIdOffset + 1] << 8;
}

// Filling a slot leaves the watchdog fields of its previous board as they
// were.
void FillSlot(uint32_t slot, HANDLE handle, const std::string& path, const TProduct& product) {
  TDeviceData& d = DeviceTable[slot];
  {
    std::lock_guard lock(d.hHandleTableMutex);
    ReleaseHandleTable(d);
    d.DevPath = path;
    d.PID = product.PID;
    d.PIDCaps = product.Caps;
    d.bGotHandle = true;
  }
  AddThreadDeviceHandle(slot, handle);
}

}  // namespace

DWORD CheckDeviceIndex(uint32_t& DeviceIndex) { return slots::ResolveSlot(DeviceTable, DeviceIndex); }

DWORD DeviceSlotStatus(uint32_t Slot) { return slots::PresenceCode(DeviceTable[Slot]); }

DWORD ValidateDevice(uint32_t& DeviceIndex) {
  if (DWORD r = CheckDeviceIndex(DeviceIndex)) return r;
  return DeviceSlotStatus(DeviceIndex);
}

HANDLE GetThreadDeviceHandle(uint32_t Slot) {
  return slots::BoardThreadHandle(DeviceTable[Slot], [](TDeviceData& d) {
    return slots::ThreadHandle(d, [&] { return OpenDevicePath(d.DevPath); });
  });
}

void AddThreadDeviceHandle(uint32_t Slot, HANDLE Handle) {
  TDeviceData& d = DeviceTable[Slot];
  std::lock_guard lock(d.hHandleTableMutex);
  d.HandleTable.push_back({GetCurrentThreadId(), Handle});
}

// An event thread gives its handle back as it ends, so repeated waits leave
// no handles behind.
void ReleaseThreadDeviceHandle(uint32_t Slot) {
  slots::ReleaseThreadHandle(DeviceTable[Slot],
                             [](TDeviceData& d) { return slots::TakeThreadHandle(d); });
}

void ScanDevices() {
  for (const std::string& path : kelcommon::EnumDeviceInterfacePaths(CyUSBInterfaceGUID)) {
    if (HeldBy(path)) continue;
    HANDLE h = OpenDevicePath(path);
    if (h == INVALID_HANDLE_VALUE) continue;
    const TProduct* product = FindProduct(ProductIdOf(h));
    if (product == nullptr) {
      CloseHandle(h);
      continue;
    }
    const uint32_t slot = slots::FreeSlot(DeviceTable);
    if (slot == MaxDevices) {
      CloseHandle(h);
      return;
    }
    FillSlot(slot, h, path, *product);
  }
}

// As Kelguard_CloseDevice would, but the event threads are only told; the
// analog-input switch goes out while the slot's handles still exist.
DWORD HandleDeviceIOError(uint32_t Slot, HANDLE Used) {
  TDeviceData& d = DeviceTable[Slot];
  return slots::DeviceIOError(
      d, Used,
      [&] {
        for (const auto& w : [&] {
               std::lock_guard lock(d.hWorkerMutex);
               return d.Workers.Running();
             }())
          w->Interrupt();
        if (d.bAIEnabled.exchange(false))
          VendorWriteImpl(Slot, ReqWDG, AISwitchValue, AISwitchIndex, 0, nullptr);
      },
      ReleaseBoard);
}

void StopSlotWorkers(uint32_t Slot) {
  TDeviceData& d = DeviceTable[Slot];
  std::vector<std::shared_ptr<kelcommon::TWorkerThread>> workers;
  {
    std::lock_guard lock(d.hWorkerMutex);
    workers = d.Workers.TakeAll();
  }
  for (const auto& w : workers) w->Stop();
}

void EndSlotWaits(uint32_t Slot, bool forever) {
  TDeviceData& d = DeviceTable[Slot];
  d.Waits.End(
      [&] {
        std::lock_guard lock(d.hHandleTableMutex);
        slots::CancelTransfers(d);
      },
      forever);
}

}  // namespace kelguard

namespace kelcommon {

// The event threads give their handles back to this library's table.
void ReleaseThreadDeviceHandle(uint32_t Slot) { kelguard::ReleaseThreadDeviceHandle(Slot); }

}  // namespace kelcommon

namespace kelguard::api {

// Event threads and the callers' event waits end first, with 995: a thread
// still waiting once the handles are gone could not be ended any more.
uint32_t Kelguard_CloseDevice(uint32_t DeviceIndex) {
  return win::Guarded([&]() -> DWORD {
    if (DWORD r = CheckDeviceIndex(DeviceIndex)) return r;
    TDeviceData& d = DeviceTable[DeviceIndex];
    StopSlotWorkers(DeviceIndex);
    {
      std::lock_guard lock(d.hHandleTableMutex);
      if (!d.bGotHandle) {
        if (!d.bDeviceWasHere) return ERROR_INVALID_HANDLE;
        d.bDeviceWasHere = false;
        return ERROR_SUCCESS;
      }
    }
    EndSlotWaits(DeviceIndex, false);
    // Cleared first: a failing request that closes the slot through a
    // removal does not send it again.
    if (d.bAIEnabled.exchange(false))
      GenericVendorWrite(DeviceIndex, ReqWDG, AISwitchValue, AISwitchIndex, 0, nullptr);
    std::lock_guard lock(d.hHandleTableMutex);
    ReleaseBoard(d);
    return ERROR_SUCCESS;
  });
}

}  // namespace kelguard::api
