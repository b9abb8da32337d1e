// The device layer every Kelbus family stands on: the 32-slot device table,
// device-index resolution, the per-thread device handles, the transport
// (vendor requests and bulk transfers over CyUSB or WinUSB), the slot record
// with its per-product capabilities, and the one export prologue.
#pragma once
#include <atomic>
#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/callermem.h"

struct GUID;

namespace win {
class Semaphore;
}

namespace kelbus {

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

// Worker and stream objects of the families; each family defines its own.
class TDACWorker;
class TCtrMonitorThread;
class TADCWorker;
class TADCContAcqWorker;
class TADCContBufWorker;
struct TRingAcqData;

// One slot of the device table. Flags that worker threads and callers share
// without a lock are atomic.
struct TDeviceData {
  std::atomic<bool> bOpen{false};
  std::atomic<bool> bDeviceWasHere{false};
  std::atomic<bool> bGotHandle{false};
  std::mutex hHandleTableMutex;
  std::vector<THandleEntry> HandleTable;
  uintptr_t ExpandFromOldHandle = 0;  // reserved
  HANDLE hWinUSBFile = nullptr;
  std::atomic<TUSBDriverType> USBDriverType{dtNone};
  std::string DevPath;
  uint32_t DIOBytes = 0;
  uint32_t DIOConfigBits = 0;
  std::vector<uint8_t> LastDIOData;
  uint32_t Counters = 0;
  uint32_t Tristates = 0;
  bool bGateSelectable = false;
  double RootClock = 0.0;
  uint16_t LastEventCount = 0;  // reserved
  uint32_t PID = 0;
  uint16_t CtrDivisor = 0;
  bool bGetName = false;
  uint32_t ConfigBytes = 0;
  uint32_t ImmDACs = 0;
  uint32_t ImmADCs = 0;
  double ImmADCPostScale = 1.0;
  bool bDACBoardRange = false;
  bool bDACChannelCal = false;
  bool bDACStream = false;
  bool bDACDIOStream = false;
  bool bDACSlowWaveStream = false;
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
  std::shared_ptr<TCtrMonitorThread> CtrMonitorThread;
  bool bADCBulk = false;
  bool bADCDIOStream = false;
  uint32_t ADCChannels = 0;
  uint32_t ADCMUXChannels = 0;
  std::shared_ptr<TADCWorker> ADCWorker;
  std::shared_ptr<TADCContAcqWorker> ADCContAcqWorker;
  std::shared_ptr<TADCContBufWorker> ADCContBufWorker;
  std::shared_ptr<TRingAcqData> pRingAcqData;
  uint8_t RangeShift = 0;
  std::vector<uint8_t> FastITConfig;
  std::vector<uint8_t> FastITBakConfig;
  std::vector<uint8_t> QVR_FastConfig;
  std::vector<uint8_t> QVR_FastBakConfig;
  bool bDIOStream = false;
  std::atomic<bool> bDIOOpen{false};
  std::atomic<bool> bDIORead{false};
  uint32_t StreamingBlockSize = 0;
  uint32_t StreamingBlockSizeFloor = 0;
  bool bDIODebounce = false;
  bool bDIOSPI = false;
  bool bSetCustomClocks = false;
  uint32_t WDGBytes = 0;
  bool bClearFIFO = false;
  int32_t FlashSectors = 0;
  std::atomic<bool> bFirmware20{false};
  std::atomic<TUSBSpeed> USBSpeed{usUnknown};
  TPNPData PNPData{};

  // Not part of the record's published layout: the device path of a WinUSB
  // slot, so a rescan can tell a board it already holds (DevPath stays empty
  // on WinUSB slots).
  std::string WinUSBPath;
};

extern TDeviceData DeviceTable[MaxDevices];

// An internal failure carrying the result code the export returns.
struct ResultError : std::exception {
  explicit ResultError(DWORD c) : code(c) {}
  const char* what() const noexcept override { return "Kelbus result code"; }
  DWORD code;
};

// Scalars behind an export's pointer arguments. A bad pointer is a failure
// inside the export (1359), never a crash.
template <class T>
T LoadFromCaller(const T* p) {
  T v{};
  if (!win::CopyFromCaller(&v, p, sizeof v)) throw ResultError(ERROR_INTERNAL_ERROR);
  return v;
}
template <class T>
void StoreToCaller(T* p, const T& v) {
  if (!win::CopyToCaller(p, &v, sizeof v)) throw ResultError(ERROR_INTERNAL_ERROR);
}

// Device table, enumeration and per-thread handles.
DWORD CheckDeviceIndex(uint32_t& DeviceIndex);
DWORD ValidateDevice(uint32_t& DeviceIndex);
HANDLE GetThreadDeviceHandle(uint32_t Slot);
// Removes the calling thread's CyUSB handle from the slot and closes it: a
// worker thread calls it as it ends, so repeated workers leave no handles.
void ReleaseThreadDeviceHandle(uint32_t Slot);
void AddThreadDeviceHandle(uint32_t Slot, HANDLE Handle);
TUSBDriverType QueryCyUSBDriverType(HANDLE Handle);
std::vector<std::string> EnumDeviceInterfacePaths(const GUID& InterfaceClass);
void ScanDevices();
DWORD HandleDeviceIOError(uint32_t Slot);

// USB transport. pData may be caller memory: a fault on it gives 998.
void LoadWinUSB();
extern std::atomic<bool> WinUSBLoaded;
DWORD VendorReadImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                     uint32_t& Size, void* pData);
DWORD VendorWriteImpl(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                      uint32_t Size, const void* pData);
DWORD CyUSBControlRead(uint32_t Slot, uint8_t RequestType, uint8_t Request, uint16_t Value,
                       uint16_t Index, uint32_t& Size, void* pData);
DWORD BulkTransfer(uint32_t Slot, uint32_t PipeID, void* pData, uint32_t DataSize,
                   uint32_t& BytesTransferred);
TUSBSpeed QueryUSBSpeed(uint32_t Slot);
// Ends the pending transfers of a bulk pipe: the CyUSB abort request, or on
// a WinUSB slot the cancel of the requests in progress on the slot's file.
void AbortBulkPipe(uint32_t Slot, uint32_t PipeID);
// A vendor IN request through the slot's own transport that, like
// CyUSBControlRead, reports a failure without marking the device removed.
// pData is the library's own memory.
DWORD ControlReadOwnTransport(uint32_t Slot, uint8_t Request, uint16_t Value, uint16_t Index,
                              uint32_t& Size, void* pData);

// Device open and capabilities.
DWORD OpenDeviceRecord(uint32_t Slot);
DWORD CheckFirmware20(uint32_t Slot);
void ReadPNPData(uint32_t Slot);

// Runs an export body inside the catch-all: a ResultError gives its code,
// any other exception 1359.
template <class Body>
DWORD Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const ResultError& e) {
    return e.code;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// The export prologue: validates a copy of the device index and opens the
// slot record, tests the slot's capability (1349 when absent), then runs
// body(slot, record) inside the catch-all.
template <class Has, class Body>
DWORD RunExport(uint32_t DeviceIndex, Has has, Body body) noexcept {
  return Guarded([&]() -> DWORD {
    uint32_t slot = DeviceIndex;
    if (DWORD r = ValidateDevice(slot)) return r;
    TDeviceData& d = DeviceTable[slot];
    if (!has(static_cast<const TDeviceData&>(d))) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return body(slot, d);
  });
}

template <class Body>
DWORD RunExport(uint32_t DeviceIndex, Body body) noexcept {
  return RunExport(DeviceIndex, [](const TDeviceData&) { return true; }, body);
}

}  // namespace kelbus
