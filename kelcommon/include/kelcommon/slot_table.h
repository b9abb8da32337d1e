// The slot-table routines both USB libraries run, each on its own table. A
// table is an array of records with the atomic flags bGotHandle and
// bDeviceWasHere, and HandleTable (entries of ThreadID and hDevice) guarded
// by hHandleTableMutex.
//
// This file offers:
//   IsRemovalError, ResolveSlot, PresenceCode, FreeSlot, HoldsHandle,
//   ThreadHandle, TakeThreadHandle, BoardThreadHandle, ReleaseThreadHandle,
//   DeviceIOError, CancelPending, CancelTransfers
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "win/base.h"
#include "win/handles.h"

namespace kelcommon::slots {

// The Windows errors of a device that has gone.
inline bool IsRemovalError(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_HANDLE ||
         e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_DEVICE_REMOVED;
}

// Resolves the first present slot (0xFFFFFFFE) or the only one (0xFFFFFFFD)
// in place; 2 when none is present, 52 when the only one is not (the index
// is then the first). Any other index must name a slot: 1413 when it does
// not; its presence is not tested here.
template <class Record, size_t N>
DWORD ResolveSlot(const Record (&table)[N], uint32_t& DeviceIndex) {
  constexpr uint32_t first = 0xFFFFFFFE;
  constexpr uint32_t only = 0xFFFFFFFD;
  if (DeviceIndex != first && DeviceIndex != only)
    return DeviceIndex >= N ? ERROR_INVALID_INDEX : ERROR_SUCCESS;
  const bool onlyOne = DeviceIndex == only;
  for (uint32_t i = 0; i < N; ++i) {
    if (!table[i].bGotHandle) continue;
    if (DeviceIndex < N) return ERROR_DUP_NAME;
    DeviceIndex = i;
    if (!onlyOne) return ERROR_SUCCESS;
  }
  return DeviceIndex >= N ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// 2 for an empty slot, 1617 for a removed one, 0 while it holds a board.
template <class Record>
DWORD PresenceCode(const Record& d) {
  if (d.bGotHandle) return ERROR_SUCCESS;
  return d.bDeviceWasHere ? ERROR_DEVICE_REMOVED : ERROR_FILE_NOT_FOUND;
}

// Lowest slot that is neither present nor reserved by a removed device; N
// when the table is full.
template <class Record, size_t N>
uint32_t FreeSlot(const Record (&table)[N]) {
  for (uint32_t i = 0; i < N; ++i)
    if (!table[i].bGotHandle && !table[i].bDeviceWasHere) return i;
  return N;
}

// Under the slot's lock: the slot still holds its board and `h` is one of
// its handles.
template <class Record>
bool HoldsHandle(const Record& d, HANDLE h) {
  return d.bGotHandle && std::ranges::any_of(d.HandleTable,
                                             [h](const auto& e) { return e.hDevice == h; });
}

// Under the slot's lock: the calling thread's handle, opened with open()
// on first use and again after an open that failed.
template <class Record, class Open>
HANDLE ThreadHandle(Record& d, Open open) {
  const DWORD thread = GetCurrentThreadId();
  auto it = std::ranges::find_if(d.HandleTable,
                                 [&](const auto& e) { return e.ThreadID == thread; });
  if (it == d.HandleTable.end()) {
    d.HandleTable.push_back({thread, open()});
    return d.HandleTable.back().hDevice;
  }
  if (it->hDevice == INVALID_HANDLE_VALUE) it->hDevice = open();
  return it->hDevice;
}

// Under the slot's lock: removes the calling thread's entry and hands its
// handle over for closing (INVALID_HANDLE_VALUE when there is none).
template <class Record>
HANDLE TakeThreadHandle(Record& d) {
  const DWORD me = GetCurrentThreadId();
  auto it = std::ranges::find_if(d.HandleTable, [me](const auto& e) { return e.ThreadID == me; });
  if (it == d.HandleTable.end()) return INVALID_HANDLE_VALUE;
  const HANDLE handle = it->hDevice;
  d.HandleTable.erase(it);
  return handle;
}

// The calling thread's handle of a slot, as handle(d) gives it under the
// slot's lock. A slot without a board opens nothing on the thread's behalf
// (the entry would stay for a later board of the slot): INVALID_HANDLE_VALUE.
template <class Record, class Handle>
HANDLE BoardThreadHandle(Record& d, Handle handle) {
  std::lock_guard lock(d.hHandleTableMutex);
  if (!d.bGotHandle) return INVALID_HANDLE_VALUE;
  return handle(d);
}

// A thread that ends gives its handle back: take(d) hands it over under the
// slot's lock, and it is closed after.
template <class Record, class Take>
void ReleaseThreadHandle(Record& d, Take take) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    std::lock_guard lock(d.hHandleTableMutex);
    handle = take(d);
  }
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// After a failed transfer on `Used`, a handle of the slot: the thread's last
// error mapped to the result (31 for none). A removal error lets the slot's
// board go and marks the slot removed, but only while `Used` is still one
// of its handles: a transfer on a board the slot no longer holds leaves the
// slot alone. tell() runs first, outside the lock, while the handles that
// reach the board still exist; it may run on a worker's own failure, so it
// waits for nobody. release(d) then lets the board go, under the lock.
template <class Record, class Tell, class Release>
DWORD DeviceIOError(Record& d, HANDLE Used, Tell tell, Release release) {
  const DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) return ERROR_GEN_FAILURE;
  if (!IsRemovalError(error)) return error;
  {
    std::lock_guard lock(d.hHandleTableMutex);
    if (!HoldsHandle(d, Used)) return ERROR_DEVICE_REMOVED;
  }
  tell();
  std::lock_guard lock(d.hHandleTableMutex);
  if (!HoldsHandle(d, Used)) return ERROR_DEVICE_REMOVED;
  release(d);
  d.bDeviceWasHere = true;
  return ERROR_DEVICE_REMOVED;
}

// Ends the transfers pending on a device handle (995), whichever thread is
// blocked in them. The thread's last error stays: a handle with nothing to
// end is no failure of the call that asks.
inline void CancelPending(HANDLE h) {
  const DWORD error = GetLastError();
  CancelIoEx(h, nullptr);
  SetLastError(error);
}

// Under the slot's lock: ends the transfers pending on the slot's device
// handles.
template <class Record>
void CancelTransfers(const Record& d) {
  for (const auto& e : d.HandleTable)
    if (e.hDevice != INVALID_HANDLE_VALUE) CancelPending(e.hDevice);
}

}  // namespace kelcommon::slots
