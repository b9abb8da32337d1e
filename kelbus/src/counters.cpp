// The CTR_ family: 8254 control words and counts, reads of one or all
// counters, gate selection and gate waits, a frequency output on two chained
// counters, and the pulse-width monitor.
#include "counters.h"

#include <cstdint>
#include <optional>

#include "api.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqRead = 0x20;
constexpr uint8_t ReqMode = 0x21;
constexpr uint8_t ReqLoad = 0x22;
constexpr uint8_t ReqModeLoad = 0x23;
constexpr uint8_t ReqSelectGate = 0x24;
constexpr uint8_t ReqReadAll = 0x25;
constexpr uint8_t ReqReadLatched = 0x26;
constexpr uint8_t ReqWaitGates = 0x27;
constexpr uint8_t ReqEndWaitGates = 0x29;
constexpr uint32_t CountersPerBlock = 3;
constexpr uint32_t BytesPerBlock = 6;
constexpr uint32_t ModeCount = 6;
// Gate events arrive as 2 bytes on these pipes, for gates 0 and 1.
constexpr uint32_t GatePipes[] = {0x82, 0x86};

bool HasCounters(const TDeviceData& d) { return d.Caps.Counters > 0; }
bool HasGates(const TDeviceData& d) { return d.Caps.Counters > 0 && d.Caps.bGateSelectable; }

// A counter is named by block and counter, or with block 0 by a number
// that runs on over the blocks.
DWORD ResolveCounter(const TDeviceData& d, uint32_t& CounterIndex, uint32_t& BlockIndex) {
  if (BlockIndex == 0) {
    BlockIndex = CounterIndex / CountersPerBlock;
    CounterIndex %= CountersPerBlock;
  } else if (CounterIndex >= CountersPerBlock) {
    return ERROR_INVALID_ADDRESS;
  }
  return BlockIndex >= d.Caps.Counters ? ERROR_INVALID_ADDRESS : ERROR_SUCCESS;
}

// The block in wValue's low byte, the control word in its high byte.
uint16_t ModeValue(uint32_t block, uint32_t counter, uint32_t mode) {
  const auto word = i8254::ControlWord(counter, static_cast<i8254::TCounterMode>(mode));
  return static_cast<uint16_t>(block | word << 8);
}

// Runs body(slot, block, counter) on a resolved counter; `mode` when the
// export takes one.
template <class Body>
uint32_t OnCounter(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                   std::optional<uint32_t> mode, Body body) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    uint32_t block = BlockIndex;
    uint32_t counter = CounterIndex;
    if (DWORD r = ResolveCounter(d, counter, block)) return r;
    if (mode && *mode >= ModeCount) return ERROR_INVALID_ADDRESS;
    return body(slot, block, counter);
  });
}

// Every count into `capacity` bytes at pData. A board with more counters than
// that (another board in the slot since the buffer was sized) is not read.
DWORD ReadAllCounts(uint32_t DeviceIndex, void* pData, uint32_t capacity) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    uint32_t size = d.Caps.Counters * BytesPerBlock;
    if (size > capacity) return ERROR_INSUFFICIENT_BUFFER;
    return VendorReadImpl(slot, ReqReadAll, 0, 0, size, pData);
  });
}

}  // namespace

// ---- Pulse-width monitor -----------------------------------------------------

TCtrMonitorThread::TCtrMonitorThread(uint32_t DI, uint32_t Counters)
    : TWorkerThread(DI), MeasuredPulseWidth(size_t{Counters} * CountersPerBlock, 0) {}

TCtrMonitorThread::~TCtrMonitorThread() { Stop(); }

uint16_t TCtrMonitorThread::Take(size_t entry) {
  std::lock_guard lock(hListMutex);
  if (entry >= MeasuredPulseWidth.size()) return 0;
  return std::exchange(MeasuredPulseWidth[entry], 0);
}

// A width is kept only when a counter stops: one that stands still is not
// measured again, so each pulse is handed out once.
void TCtrMonitorThread::Compare(const std::vector<uint16_t>& X, const std::vector<uint16_t>& Y,
                                std::vector<bool>& moving) {
  std::lock_guard lock(hListMutex);
  for (size_t i = 0; i < X.size(); ++i) {
    if (X[i] != Y[i]) {
      moving[i] = true;
    } else if (moving[i]) {
      MeasuredPulseWidth[i] = X[i];
      moving[i] = false;
    }
  }
}

void TCtrMonitorThread::Execute() {
  const size_t count = MeasuredPulseWidth.size();
  std::vector<uint16_t> X(count);
  std::vector<uint16_t> Y(count);
  std::vector<bool> moving(count, false);
  const auto bytes = static_cast<uint32_t>(count * sizeof(uint16_t));
  ReadAllCounts(DI, Y.data(), bytes);
  for (bool intoX = true; !bAbort; intoX = !intoX) {
    // A failed read brings no counts to compare.
    if (ReadAllCounts(DI, (intoX ? X : Y).data(), bytes) == ERROR_SUCCESS) Compare(X, Y, moving);
  }
}

namespace {

std::shared_ptr<TCtrMonitorThread> Monitor(TDeviceData& d) {
  return LoadWorkers(d.hWorkerMutex, d.CTR.CtrMonitorThread);
}

// Under hMonitorMutex: stops the slot's monitor; false when it has none.
bool StopMonitor(TDeviceData& d) {
  return TakeAndStopWorker(d.hWorkerMutex, d.CTR.CtrMonitorThread);
}

}  // namespace

namespace api {

uint32_t CTR_8254Mode(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                      uint32_t Mode) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, Mode,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) {
                     return VendorWriteImpl(slot, ReqMode, ModeValue(block, counter, Mode), 0, 0,
                                            nullptr);
                   });
}

uint32_t CTR_8254Load(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                      uint16_t LoadValue) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, std::nullopt,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) {
                     const auto value = static_cast<uint16_t>(block | counter << 14);
                     return VendorWriteImpl(slot, ReqLoad, value, LoadValue, 0, nullptr);
                   });
}

uint32_t CTR_8254ModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                          uint32_t Mode, uint16_t LoadValue) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, Mode,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) {
                     return VendorWriteImpl(slot, ReqModeLoad, ModeValue(block, counter, Mode),
                                            LoadValue, 0, nullptr);
                   });
}

uint32_t CTR_8254ReadModeLoad(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                              uint32_t Mode, uint16_t LoadValue, uint16_t* pReadValue) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, Mode,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) {
                     uint32_t size = sizeof *pReadValue;
                     return VendorReadImpl(slot, ReqModeLoad, ModeValue(block, counter, Mode),
                                           LoadValue, size, pReadValue);
                   });
}

uint32_t CTR_8254Read(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                      uint16_t* pReadValue) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, std::nullopt,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) {
                     uint32_t size = sizeof *pReadValue;
                     const auto value = static_cast<uint16_t>(block | counter << 8);
                     return VendorReadImpl(slot, ReqRead, value, 0, size, pReadValue);
                   });
}

// A reply short of the three bytes would hand out a count or status the
// board never sent: 38, and nothing is stored.
uint32_t CTR_8254ReadStatus(uint32_t DeviceIndex, uint32_t BlockIndex, uint32_t CounterIndex,
                            uint16_t* pReadValue, uint8_t* pStatus) {
  return OnCounter(DeviceIndex, BlockIndex, CounterIndex, std::nullopt,
                   [&](uint32_t slot, uint32_t block, uint32_t counter) -> DWORD {
                     uint8_t reply[3] = {};
                     uint32_t size = sizeof reply;
                     const auto value = static_cast<uint16_t>(block | counter << 8);
                     if (DWORD r = VendorReadImpl(slot, ReqRead, value, 0, size, reply)) return r;
                     if (size < sizeof reply) return ERROR_HANDLE_EOF;
                     win::WriteToCaller(pReadValue, reply, 2, ERROR_INTERNAL_ERROR);
                     StoreToCaller(pStatus, reply[2]);
                     return ERROR_SUCCESS;
                   });
}

uint32_t CTR_8254ReadAll(uint32_t DeviceIndex, uint16_t* pData) {
  return ReadAllCounts(DeviceIndex, pData, UINT32_MAX);
}

uint32_t CTR_8254ReadLatched(uint32_t DeviceIndex, uint8_t* pData) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t slot, TDeviceData& d) {
    uint32_t size = d.Caps.Counters * BytesPerBlock + 1;
    return VendorReadImpl(slot, ReqReadLatched, 0, 0, size, pData);
  });
}

uint32_t CTR_8254SelectGate(uint32_t DeviceIndex, uint32_t GateIndex) {
  return RunExport(DeviceIndex, HasGates, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (GateIndex >= CountersPerBlock * d.Caps.Counters) return ERROR_INVALID_ADDRESS;
    return VendorWriteImpl(slot, ReqSelectGate, static_cast<uint16_t>(GateIndex), 0, 0, nullptr);
  });
}

uint32_t CTR_SetWaitGates(uint32_t DeviceIndex, uint8_t GateA, uint8_t GateB) {
  return RunExport(DeviceIndex, HasGates, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const uint32_t gates = CountersPerBlock * d.Caps.Counters;
    if (GateA >= gates || GateB >= gates) return ERROR_INVALID_ADDRESS;
    return VendorWriteImpl(slot, ReqWaitGates, 0, static_cast<uint16_t>(GateB << 8 | GateA), 0,
                           nullptr);
  });
}

uint32_t CTR_EndWaitGates(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasGates, [&](uint32_t slot, TDeviceData&) {
    return VendorWriteImpl(slot, ReqEndWaitGates, 0, 0, 0, nullptr);
  });
}

// The board ends the wait with a gate event, or with no data after
// CTR_EndWaitGates; either way the result is the transfer's. Closing the
// slot or unloading the library ends it with 995.
uint32_t CTR_WaitForGate(uint32_t DeviceIndex, uint8_t GateIndex, uint8_t* pContent) {
  return RunExport(DeviceIndex, HasGates, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (GateIndex >= std::size(GatePipes)) return ERROR_INVALID_ADDRESS;
    uint32_t read = 0;
    return ZBR_GenericBulkIn(slot, GatePipes[GateIndex], pContent, 2, &read);
  });
}

// Counter 1 divides the root clock by A (rate generator) and clocks counter
// 2, which divides by B (square wave): the output runs at RootClock / (A × B).
uint32_t CTR_StartOutputFreq(uint32_t DeviceIndex, uint32_t BlockIndex, double* Hz) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (BlockIndex >= d.Caps.Counters) return ERROR_INVALID_ADDRESS;
    if (Hz == nullptr) return ERROR_INVALID_PARAMETER;
    double hz = LoadFromCaller(Hz);
    if (hz <= 0) {
      // A mode without a count leaves the counter waiting: the output stops.
      const DWORD first = CTR_8254Mode(slot, BlockIndex, 1, i8254::cmRateGenerator);
      const DWORD second = CTR_8254Mode(slot, BlockIndex, 2, i8254::cmSquareWave);
      return first != ERROR_SUCCESS ? first : second;
    }
    uint16_t A = 0;
    uint16_t B = 0;
    if (DWORD r = CounterDivisors(hz, A, B, d.Caps.RootClock)) return r;
    StoreToCaller(Hz, hz);
    const DWORD first = CTR_8254ModeLoad(slot, BlockIndex, 1, i8254::cmRateGenerator, A);
    const DWORD second = CTR_8254ModeLoad(slot, BlockIndex, 2, i8254::cmSquareWave, B);
    return first != ERROR_SUCCESS ? first : second;
  });
}

uint32_t CTR_StartMeasuringPulseWidth(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    std::lock_guard replacing(d.CTR.hMonitorMutex);
    StopMonitor(d);
    auto monitor = std::make_shared<TCtrMonitorThread>(slot, d.Caps.Counters);
    std::lock_guard lock(d.hWorkerMutex);
    // Listed only once running: a thread that never started could not end.
    monitor->Start();
    d.Workers.Add(monitor);
    d.CTR.CtrMonitorThread = monitor;
    return ERROR_SUCCESS;
  });
}

uint32_t CTR_StopMeasuringPulseWidth(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t, TDeviceData& d) -> DWORD {
    std::lock_guard stopping(d.CTR.hMonitorMutex);
    return StopMonitor(d) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

uint32_t CTR_GetPulseWidthMeasurement(uint32_t DeviceIndex, uint32_t BlockIndex,
                                      uint32_t CounterIndex, uint16_t* pReadValue) {
  return RunExport(DeviceIndex, HasCounters, [&](uint32_t, TDeviceData& d) -> DWORD {
    uint32_t block = BlockIndex;
    uint32_t counter = CounterIndex;
    if (DWORD r = ResolveCounter(d, counter, block)) return r;
    const auto monitor = Monitor(d);
    if (!monitor) return ERROR_FILE_NOT_FOUND;
    win::StoreToCaller(pReadValue, uint16_t{0});
    const uint16_t width = monitor->Take(block * CountersPerBlock + counter);
    win::StoreToCaller(pReadValue, width);
    return width != 0 ? ERROR_SUCCESS : ERROR_NO_DATA_DETECTED;
  });
}

}  // namespace api
}  // namespace kelbus
