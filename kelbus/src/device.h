// The device layer every Kelbus family stands on: the 32-slot device table,
// device-index resolution, the per-thread device handles, the transport
// (vendor requests and bulk transfers over CyUSB or WinUSB), the slot record
// with its per-product capabilities, and the one export prologue.
#pragma once
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelcommon/setupdi.h"
#include "kelcommon/worker.h"
#include "stream_gate.h"
#include "win/base.h"
#include "win/boundary.h"

struct GUID;

namespace win {
class Semaphore;
}

namespace kelbus {

using kelcommon::LoadWorkers;
using kelcommon::TakeAndStopWorker;
using kelcommon::TakeWorkers;
using kelcommon::TSlotWaits;
using kelcommon::TSlotWorkers;
using kelcommon::TWorkerThread;

static_assert(std::endian::native == std::endian::little, "wire records are little-endian");

constexpr uint32_t MaxDevices = 32;
constexpr uint32_t diFirst = 0xFFFFFFFE;
constexpr uint32_t diOnly = 0xFFFFFFFD;

enum TUSBDriverType : uint8_t { dtNone = 0, dtWinUSB = 1, dtCyUSB2 = 2, dtCyUSB3 = 3 };
enum TUSBSpeed : uint8_t { usUnknown = 0, usLowFull = 1, usHigh = 2 };

// The board's plug-and-play capability record, as it comes from request 0x3F.
#pragma pack(push, 1)
struct TPNPData {
  uint8_t PNPSize;  // valid bytes of the record, this one included; 0 = no record
  uint16_t Rev;
  uint8_t nADCConfigBytes;
  uint8_t nDIOControlBytes;
  uint8_t nDIOBytes;
  uint8_t nCounterBlocks;
  uint8_t nDACWords;
  uint8_t HasDeb;
  uint8_t HasLatch;
  uint8_t PWMTableMaxLen;
  uint8_t MapTableMaxLen;
  uint8_t MapHighSrcBit;
  uint8_t MapHighDstBit;
  uint8_t HasDIOWrite1;
};
#pragma pack(pop)
static_assert(sizeof(TPNPData) == 15);

struct THandleEntry {
  DWORD ThreadID;
  HANDLE hDevice;
};

struct TDeviceData;

// The transport operations of one USB driver. A slot's table is chosen when
// the scan fills it (WinUSBTransport, CyUSBTransport) and reached through
// the slot's Transport, so no caller asks which driver a slot has. An
// operation one driver lacks is null in its table, and a call that needs it
// is refused (50).
struct TUSBTransport {
  // Under the slot's lock, on a slot that holds its board: the calling
  // thread's handle.
  HANDLE (*ThreadHandle)(TDeviceData& d);
  // Under the slot's lock: the calling thread's own handle, taken out of the
  // table for closing; INVALID_HANDLE_VALUE when it has none.
  HANDLE (*TakeThreadHandle)(TDeviceData& d);
  // Frees one handle of the slot's table.
  void (*FreeHandle)(HANDLE h);
  // Under the slot's lock: ends the transfers pending on the board,
  // whichever thread is blocked in them.
  void (*CancelTransfers)(TDeviceData& d);
  // The board's device descriptor; Size in: the bytes asked for, out: those
  // received.
  DWORD (*ReadDeviceDescriptor)(uint32_t Slot, uint8_t* pData, uint32_t& Size);
  // A vendor IN request. `checkRemoval` asks that a failure be checked for
  // the board's removal, where the driver can tell one.
  DWORD (*VendorRead)(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t& Size, void* pData, bool checkRemoval);
  // A vendor OUT request and a bulk transfer on a handle of the slot; false
  // leaves the reason in the last error.
  bool (*VendorWrite)(HANDLE h, uint8_t Request, uint16_t Value, uint16_t Index, uint32_t Size,
                      const void* pData);
  bool (*BulkTransfer)(const TDeviceData& d, HANDLE h, uint8_t Endpoint, void* pData,
                       uint32_t DataSize, uint32_t& BytesTransferred);
  // Ends the pending transfers of a bulk pipe; the outcome is nobody's.
  void (*AbortBulkPipe)(uint32_t Slot, uint8_t Endpoint);
  // What only one driver has.
  bool (*AbortPipe)(HANDLE h, uint8_t Endpoint);
  TUSBSpeed (*BusSpeed)(HANDLE h);
  DWORD (*GetPipes)(uint32_t Slot, uint32_t* PipeCount, uint32_t* pPipes);
};

extern const TUSBTransport WinUSBTransport;
extern const TUSBTransport CyUSBTransport;
// The table of a slot no board has filled yet: it holds no handles, and its
// requests are refused (50).
extern const TUSBTransport NoTransport;

// What a product is and can do: set from the product table whenever a slot
// record opens, as one value (Caps = the row's), so a slot reused by another
// board keeps nothing of the first. Every family asks these fields.
struct TDeviceCaps {
  // Digital I/O.
  uint32_t DIOBytes = 0;
  uint32_t DIOConfigBits = 0;  // 0 in a row: one direction bit per byte
  uint32_t Tristates = 0;
  bool bDIOStream = false;
  bool bDIOSPI = false;
  bool bDIODebounce = false;
  // Counters.
  uint32_t Counters = 0;
  double RootClock = 0.0;
  bool bGateSelectable = false;
  bool bSetCustomClocks = false;
  // Analog output.
  uint32_t ImmDACs = 0;
  bool bDACBoardRange = false;
  bool bDACChannelCal = false;
  bool bDACStream = false;
  bool bDACDIOStream = false;
  bool bDACSlowWaveStream = false;
  // Analog input.
  bool bADCBulk = false;
  bool bADCDIOStream = false;
  uint32_t ADCChannels = 0;
  uint32_t ADCMUXChannels = 0;
  uint32_t ConfigBytes = 0;
  uint8_t RangeShift = 0;
  uint32_t ImmADCs = 0;
  double ImmADCPostScale = 1.0;
  // Streams and the rest of the board.
  bool bClearFIFO = false;
  uint32_t StreamingBlockSize = 0x7C00;
  uint32_t StreamingBlockSizeFloor = 0;
  int32_t FlashSectors = 0;
  uint32_t WDGBytes = 0;  // no operation reads it
  bool bGetName = false;
  // Answers of the board, cached once asked (from any thread: use
  // std::atomic_ref after the record is open).
  bool bFirmware20 = false;
  TUSBSpeed USBSpeed = usUnknown;
};

// Worker and stream objects of the families; each family defines its own.
class TDACWorker;
class TCtrMonitorThread;
class TADCWorker;
struct TContStream;
struct TRingAcqData;

// Per-family state of a slot, apart from the capabilities: each family owns
// its struct. The worker and stream references are guarded by the slot's
// hWorkerMutex; the threads themselves are listed in the slot's Workers.

// Analog output: the FIFO and slow-wave streams.
struct TDACState {
  uint16_t CtrDivisor = 0;
  // Outputs per stream point: a product row may set it, a record open never
  // resets it.
  int32_t DACsUsed = 0;
  std::atomic<bool> bDACOpen{false};
  std::atomic<bool> bDACClosing{false};
  std::atomic<bool> bDACAborting{false};
  std::atomic<bool> bDACStarted{false};
  std::vector<std::string> DACData;
  std::mutex hDACDataMutex;
  std::shared_ptr<win::Semaphore> hDACDataSem;
  std::string PendingDACData;
  std::shared_ptr<TDACWorker> WorkerThread;

  // Streams (dac_stream.cpp). Opens, closes and one-shot outputs of a slot
  // run one at a time under hDACOwnerMutex, and so do the immediate outputs
  // (dac.cpp); the FIFO worker's queue and pending tail are touched only
  // under hDACDataMutex.
  std::mutex hDACOwnerMutex;
  // The digital stream an analog output through it opened (its number in
  // the slot's TDIOState::DIOStream), and the slow-wave frames' stream.
  std::atomic<uint64_t> nDIOStream{0};
  TStreamGate SlowWaveFrames;
};

// Digital I/O: the last outputs written and the stream.
struct TDIOState {
  // Guards LastDIOData, and is held from a change of it until the bytes
  // are sent, so writers of one board never lose each other's change.
  std::mutex hDIOMutex;
  std::vector<uint8_t> LastDIOData;  // DIOBytes long once the record is open
  // The clocked stream: open (bDIOOpen) while it holds an open stream.
  TStreamGate DIOStream;
  std::atomic<bool> bDIORead{false};
};

// Counters: the pulse-width monitor. hMonitorMutex makes the monitor's
// replacement (a start) and its stop one step each, so threads that start at
// once leave one monitor, which a stop reaches; it is held while the old
// monitor is waited for, never by the monitor itself.
struct TCounterState {
  std::mutex hMonitorMutex;
  std::shared_ptr<TCtrMonitorThread> CtrMonitorThread;
};

// Analog input: the acquisitions and the fast-scan blocks.
struct TADCState {
  // The acquisitions of the open record; a record open clears them (their
  // threads stay listed in the slot's Workers until they end).
  struct TAcquisitions {
    std::shared_ptr<TADCWorker> ADCWorker;
    // The continuous or ring acquisition, running or ending; null while
    // the slot has none (adc_cont.h).
    std::shared_ptr<TContStream> Stream;
  } Acq;
  // Told, under the slot's hWorkerMutex, when an ended stream leaves Acq.
  std::condition_variable hStreamLeft;
  // The fast scans' prepared blocks and the board's blocks they replaced;
  // a record open empties them. Guarded by hFastScanMutex, which is held
  // only to copy them, never across a transfer.
  struct TFastScanBlocks {
    std::vector<uint8_t> FastITConfig;
    std::vector<uint8_t> FastITBakConfig;
    std::vector<uint8_t> QVR_FastConfig;
    std::vector<uint8_t> QVR_FastBakConfig;
  } Fast;
  std::mutex hFastScanMutex;
  // An acquisition armed the board and has not read all it armed: the
  // FIFO may hold the rest (adc_fifo.h). Kept across record opens, as the
  // board keeps its FIFO.
  std::atomic<bool> bFIFOUnread{false};
};

// One slot of the device table. Flags that worker threads and callers share
// without a lock are atomic.
//
// Locks, per slot:
//   - hHandleTableMutex guards the board the slot holds: bGotHandle,
//     bDeviceWasHere, HandleTable, hWinUSBFile, USBDriverType, Transport, the
//     paths. It is never held across a transfer.
//   - hOpenMutex makes one thread open the record while others wait; they
//     find it open.
//   - hWorkerMutex guards the families' worker references and Workers. It is
//     never held while waiting for a thread.
struct TDeviceData {
  std::atomic<bool> bOpen{false};
  std::atomic<bool> bDeviceWasHere{false};
  std::atomic<bool> bGotHandle{false};
  std::mutex hHandleTableMutex;
  std::vector<THandleEntry> HandleTable;
  uintptr_t ExpandFromOldHandle = 0;  // reserved
  HANDLE hWinUSBFile = nullptr;
  std::atomic<TUSBDriverType> USBDriverType{dtNone};
  // Not part of the record's published layout: the transport of the
  // slot's board, set with USBDriverType and read without the lock.
  std::atomic<const TUSBTransport*> Transport{&NoTransport};
  std::string DevPath;
  // Not part of the record's published layout: the device path of a WinUSB
  // slot, so a rescan can tell a board it already holds (DevPath stays empty
  // on WinUSB slots).
  std::string WinUSBPath;
  uint16_t LastEventCount = 0;  // reserved
  std::mutex hOpenMutex;
  uint32_t PID = 0;
  TDeviceCaps Caps;
  TPNPData PNPData{};

  // The waits of callers' threads on the board (the counters' gate waits).
  TSlotWaits Waits;
  std::mutex hWorkerMutex;
  TDACState DAC;
  TDIOState DIO;
  TCounterState CTR;
  TADCState ADC;
  // Declared last, so destroyed first: when the library ends, the slot's
  // threads are stopped and joined while everything they use and write (the
  // board's handles, the families' state, the acquisition's ring) still
  // exists.
  TSlotWorkers Workers;
};

extern TDeviceData DeviceTable[MaxDevices];

inline const TUSBTransport& SlotTransport(uint32_t Slot) {
  return *DeviceTable[Slot].Transport.load();
}

// The C boundary kit, under the names the families use.
using win::Guarded;
using win::ResultError;

// Scalars behind an export's pointer arguments. A bad pointer is a failure
// inside the export (1359), never a crash.
template <class T>
T LoadFromCaller(const T* p) {
  return win::LoadFromCaller(p, ERROR_INTERNAL_ERROR);
}
template <class T>
void StoreToCaller(T* p, const T& v) {
  win::StoreToCaller(p, v, ERROR_INTERNAL_ERROR);
}

// Device table, enumeration and per-thread handles.
DWORD CheckDeviceIndex(uint32_t& DeviceIndex);
DWORD ValidateDevice(uint32_t& DeviceIndex);
HANDLE GetThreadDeviceHandle(uint32_t Slot);
TUSBDriverType QueryCyUSBDriverType(HANDLE Handle);
// A device path opened as the device table opens CyUSB boards: shared for
// reading and writing, overlapped.
HANDLE OpenSharedDevicePath(const std::string& path);
void ScanDevices();
// Removes the calling thread's device handle from the slot and closes it (a
// WinUSB slot's one handle stays): a worker thread calls it as it ends.
void ReleaseThreadDeviceHandle(uint32_t Slot);
// After a failed transfer on `Used`, the calling thread's handle of the slot:
// the last error mapped to the result. A removal error closes the slot and
// marks it removed, but only while `Used` is still one of its handles: a
// transfer on a board the slot no longer holds leaves the slot alone.
DWORD HandleDeviceIOError(uint32_t Slot, HANDLE Used);
// Stops the slot's worker threads and waits for them (the slot still holds
// its board, so their transfers can be ended).
void StopSlotWorkers(uint32_t Slot);
// Interrupts the slot's running worker threads without waiting.
void InterruptSlotWorkers(uint32_t Slot);
// Ends the waits of callers' threads in progress on the slot (995) and waits
// until they have left; `forever` (the library's end) refuses every later one.
void EndSlotWaits(uint32_t Slot, bool forever);

// USB transport. pData may be caller memory: a fault on it gives 998.
DWORD VendorReadImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                     uint32_t& Size, void* pData);
DWORD VendorWriteImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t Size, const void* pData);
DWORD CyUSBControlRead(uint32_t Slot, uint8_t RequestType, uint8_t Request, uint16_t Value,
                       uint16_t Index, uint32_t& Size, void* pData);
// pData is the library's own memory; the exports copy to and from the caller's.
DWORD BulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                   uint32_t& BytesTransferred);
// A bulk transfer from or into caller memory, through a buffer of the
// library's own: a buffer the caller cannot give fails with `fault` before
// anything moves.
DWORD CallerBulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                         uint32_t& BytesTransferred, DWORD fault = ERROR_NOACCESS);
TUSBSpeed QueryUSBSpeed(uint32_t Slot);
// Ends the pending transfers of a bulk pipe: the CyUSB abort request, or on
// a WinUSB slot the cancel of the requests in progress on the slot's file.
void AbortBulkPipe(uint32_t Slot, uint32_t PipeID);
// The driver's pipe abort request on the calling thread's handle, whose
// failure is checked for a removal; 50 where the driver has none.
DWORD AbortPipeRequest(uint32_t Slot, uint8_t PipeID);
// One vendor OUT request on a device handle outside the table (a bare
// controller under the loader driver), through the CyUSB endpoint-0 request.
// 0, or the last error (31 when that is 0).
DWORD CyUSBLoaderWrite(HANDLE Handle, uint8_t Request, uint16_t Value, uint16_t Index,
                       std::string_view Data);
// A vendor IN request through the slot's own transport that, like
// CyUSBControlRead, reports a failure without marking the device removed.
// pData is the library's own memory.
DWORD ControlReadOwnTransport(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                              uint32_t& Size, void* pData);

// Device open and capabilities.
DWORD OpenDeviceRecord(uint32_t Slot);
DWORD CheckFirmware20(uint32_t Slot);
void ReadPNPData(uint32_t Slot);

// The export prologue: validates a copy of the device index and opens the
// slot record, tests the slot's capability (1349 when absent), then runs
// body(slot, record) inside the catch-all.
template <class Has, class Body>
DWORD RunExport(uint32_t DeviceIndex, Has has, Body body) noexcept {
  return win::RunExport<uint32_t>(
      [&](uint32_t& slot) {
        slot = DeviceIndex;
        return ValidateDevice(slot);
      },
      [&](uint32_t slot) { return has(static_cast<const TDeviceData&>(DeviceTable[slot])); },
      [&](uint32_t slot) { return body(slot, DeviceTable[slot]); });
}

template <class Body>
DWORD RunExport(uint32_t DeviceIndex, Body body) noexcept {
  return RunExport(DeviceIndex, [](const TDeviceData&) { return true; }, body);
}

}  // namespace kelbus
