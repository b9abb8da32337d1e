// The device layer every Kelguard family stands on: the 32-slot device
// table of the watchdog boards, device-index resolution, the per-thread
// device handles, removal, the CyUSB transport and the export prologue.
#pragma once
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelcommon/worker.h"
#include "win/base.h"
#include "win/boundary.h"

namespace kelguard {

static_assert(std::endian::native == std::endian::little, "wire records are little-endian");

constexpr uint32_t MaxDevices = 32;

// Request 0x40 carries the watchdog and the board's switches: IN and OUT
// with wIndex 0 move the watchdog's blocks, OUT with another wIndex is a
// command (the watchdog's, the analog-input switch, the end of a
// change-of-state wait).
constexpr uint8_t ReqWDG = 0x40;
// The analog-input switch's wValue and wIndex: sent when the inputs are
// first read, and once more when the slot closes.
constexpr uint16_t AISwitchValue = 1;
constexpr uint16_t AISwitchIndex = 1;

// The pipes of the two event records.
constexpr uint32_t WDGEventPipe = 0x82;
constexpr uint32_t COSEventPipe = 0x88;

struct THandleEntry {
  DWORD ThreadID;
  HANDLE hDevice;
};

// What a product can do, from its row of the product table.
struct TPIDCaps {
  double RootClock = 0.0;  // no operation reads it
  bool bGetName = false;
  bool bCanWDGInit = false;
};

class TBulkPseudoIRQThread;

// One slot of the device table. Flags that the event threads and callers
// share without a lock are atomic.
//
// Locks, per slot:
//   - hHandleTableMutex guards the board the slot holds: HandleTable,
//     DevPath and the flags' changes. It is never held across a transfer.
//   - hWorkerMutex guards BulkPseudoIRQThread and Workers. It is never held
//     while waiting for a thread.
struct TDeviceData {
  std::atomic<bool> bDeviceWasHere{false};
  std::atomic<bool> bGotHandle{false};
  std::mutex hHandleTableMutex;
  std::vector<THandleEntry> HandleTable;
  std::string DevPath;
  uint32_t PID = 0;
  TPIDCaps PIDCaps;
  std::atomic<bool> bWDGInit{false};
  std::shared_ptr<TBulkPseudoIRQThread> BulkPseudoIRQThread;
  std::atomic<uint32_t> WDGAction{0};
  std::atomic<bool> bAIEnabled{false};

  // Not part of the record's published layout. hAIMutex makes one thread
  // send the analog-input switch while others wait for it.
  std::mutex hAIMutex;
  // The bytes of a change-of-state record cut short that the board still
  // holds, which the next wait drops (inputs.cpp); 0 for none.
  std::atomic<uint32_t> nCOSRest{0};
  // The event waits of callers' threads (and of the event threads).
  kelcommon::TSlotWaits Waits;
  std::mutex hWorkerMutex;
  // Declared last: at unload the event threads are stopped while the
  // handles they use still exist.
  kelcommon::TSlotWorkers Workers;
};

extern TDeviceData DeviceTable[MaxDevices];

// Device table, enumeration and per-thread handles.
DWORD CheckDeviceIndex(uint32_t& DeviceIndex);
// 0 while the slot holds a board, 1617 after its removal, else 2.
DWORD DeviceSlotStatus(uint32_t Slot);
DWORD ValidateDevice(uint32_t& DeviceIndex);
HANDLE GetThreadDeviceHandle(uint32_t Slot);
void AddThreadDeviceHandle(uint32_t Slot, HANDLE Handle);
void ReleaseThreadDeviceHandle(uint32_t Slot);
void ScanDevices();
// After a failed transfer on `Used`, the calling thread's handle of the slot:
// the last error mapped to the result. A removal error closes the slot and
// marks it removed, but only while `Used` is still one of its handles: a
// transfer on a board the slot no longer holds leaves the slot alone.
DWORD HandleDeviceIOError(uint32_t Slot, HANDLE Used);
// Stops the slot's event threads and waits for them.
void StopSlotWorkers(uint32_t Slot);
// Ends the event waits in progress on the slot (995) and waits until they
// have left; `forever` (the library's end) refuses every later one.
void EndSlotWaits(uint32_t Slot, bool forever);

// USB transport over the CyUSB driver. pData may be caller memory: a fault
// on it gives 998, and nothing is sent when the fault is on data to send.
DWORD CyUSBControlRead(HANDLE Handle, uint8_t RequestType, uint8_t Request, uint16_t Value,
                       uint16_t Index, uint32_t& DataSize, void* pData);
DWORD VendorReadImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                     uint32_t& DataSize, void* pData);
DWORD VendorWriteImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t DataSize, const void* pData);
// pData is the library's own memory. Blocks until the driver completes it.
// BytesTransferred gets the count also when the transfer fails part way.
DWORD BulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                   uint32_t& BytesTransferred);
// Ends the pending transfers of a bulk pipe of the slot's board.
void AbortBulkPipe(uint32_t Slot, uint32_t PipeID);

// The export prologue: validates a copy of the device index, then runs
// body(slot, record) inside the catch-all.
template <class Body>
DWORD RunExport(uint32_t DeviceIndex, Body body) noexcept {
  return win::RunExport<uint32_t>(
      [&](uint32_t& slot) {
        slot = DeviceIndex;
        return ValidateDevice(slot);
      },
      [](uint32_t) { return true; }, [&](uint32_t slot) { return body(slot, DeviceTable[slot]); });
}

// An event wait: read(slot, record, d) takes one record from the board,
// handed to finish(record). The wait counts among the slot's waits until
// finish is done, so that a close or the library's end can end it (995) and
// know when it has left.
template <class Read, class Finish>
DWORD WaitForRecordRead(uint32_t DeviceIndex, Read read, Finish finish) noexcept {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return d.Waits.Run([&]() -> DWORD {
      std::vector<uint8_t> record;
      if (DWORD r = read(slot, d, record)) return r;
      return finish(std::as_const(record));
    });
  });
}

// The same with one read of up to `size` bytes from the pipe.
template <class Finish>
DWORD WaitForRecord(uint32_t DeviceIndex, uint32_t PipeID, uint32_t size, Finish finish) noexcept {
  auto read = [&](uint32_t slot, TDeviceData&, std::vector<uint8_t>& record) -> DWORD {
    record.resize(size);
    uint32_t got = 0;
    if (DWORD r = BulkTransfer(slot, PipeID, record.data(), size, got)) return r;
    record.resize(got);
    return ERROR_SUCCESS;
  };
  return WaitForRecordRead(DeviceIndex, read, finish);
}

}  // namespace kelguard
