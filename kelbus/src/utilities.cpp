// Device-wide utilities: FIFO clears and the stream status, the stream block
// size, the chip reset (shared with the watchdog library,
// kelcommon/usb_identity.h), the abort of a pending bulk transfer, two
// placeholders, and the special
// functions some boards carry: the sync pulse generator, debounce, the
// analog-output range limits in the EEPROM, digital snapshots and the
// combined immediate write.
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "usb_layer.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqStreamStatus = 0xB4;
constexpr uint8_t ReqSync = 0xC4;
constexpr uint8_t ReqDebounce = 0x18;
constexpr uint16_t DebounceSet = 0x100;
constexpr uint16_t DebounceRead = 0x101;
constexpr uint8_t ReqReadAllDIO = 0x11;
constexpr uint8_t ReqWriteAll = 0x8C;
constexpr uint32_t MaxBlockSize = 0x1F00000;
constexpr uint32_t RangeLimitBytes = 32;

// The clear-FIFO request of each method.
std::optional<uint8_t> ClearRequest(uint32_t Method) {
  switch (Method) {
    case 0:
      return 0x35;
    case 1:
      return 0x34;
    case 5:
      return 0x38;
    case 86:
      return 0x36;
    default:
      return std::nullopt;
  }
}

bool HasFIFO(const TDeviceData& d) { return d.Caps.bClearFIFO; }
bool HasStreams(const TDeviceData& d) { return d.Caps.bADCBulk || d.Caps.bDIOStream; }
bool HasDebounce(const TDeviceData& d) { return d.Caps.DIOBytes > 0 && d.Caps.bDIODebounce; }
bool HasCombinedWrite(const TDeviceData& d) {
  return d.Caps.DIOBytes > 0 && d.Caps.ImmDACs > 0 && !d.Caps.bDACDIOStream;
}

uint32_t RoundUp(uint32_t n, uint32_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// The sync generator counts a 3000 Hz base clock: the rate is 3000 / divisor
// (8 bits, 0 = off), the durations are ticks of it, three a millisecond.
constexpr double SyncBaseHz = 3000;
constexpr double SyncTickMS = 0.3333333333333333;
constexpr double MaxTicks = 255;

struct TSync {
  uint8_t divisor = 0;
  std::array<uint8_t, 3> ticks{};
};

// Rates and durations as the board will run them, written back. A rate
// below the slowest one turns the sync off; so does one that is not a
// number, which passes neither test.
TSync SyncSettings(double& BaseHz, std::array<double, 3>& durations) {
  TSync s;
  if (BaseHz >= SyncBaseHz)
    s.divisor = 1;
  else if (BaseHz >= SyncBaseHz / 255.5)
    s.divisor = static_cast<uint8_t>(std::min(std::nearbyint(SyncBaseHz / BaseHz), 255.0));
  if (s.divisor == 0) {
    BaseHz = 0;
    durations = {};
    return s;
  }
  BaseHz = SyncBaseHz / s.divisor;
  for (size_t i = 0; i < durations.size(); ++i) {
    const double ticks = std::min(std::nearbyint(durations[i] * 3), MaxTicks);
    s.ticks[i] = static_cast<uint8_t>(ticks);
    durations[i] = ticks * SyncTickMS;
  }
  return s;
}

// Snapshots of all digital lines into caller memory, D bytes each, while a
// whole one fits; `stored` counts the bytes of the whole ones.
DWORD ReadSnapshots(uint32_t slot, uint32_t D, uint8_t* buffer, uint32_t capacity,
                    uint32_t& stored) {
  stored = 0;
  while (capacity - stored >= D) {
    uint32_t got = D;
    const DWORD r =
        Guarded([&] { return VendorReadImpl(slot, ReqReadAllDIO, 0, 0, got, buffer + stored); });
    if (r != ERROR_SUCCESS) return r;
    if (got < D) break;
    stored += D;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace api {

uint32_t Kelbus_OfflineWrite1(uint32_t, uint32_t, uint16_t) { return ERROR_NOT_SUPPORTED; }
uint32_t Kelbus_OfflineRead1(uint32_t, uint32_t, void*) { return ERROR_NOT_SUPPORTED; }

uint32_t Kelbus_ClearFIFO(uint32_t DeviceIndex, uint32_t Method) {
  return RunExport(DeviceIndex, HasFIFO, [&](uint32_t slot, TDeviceData&) -> DWORD {
    const auto request = ClearRequest(Method);
    if (!request) return ERROR_INVALID_PARAMETER;
    return VendorWriteImpl(slot, *request, 0, 0, 0, nullptr);
  });
}

// A reply short of the four bytes would make up the status: 38.
uint32_t Kelbus_GetStreamStatus(uint32_t DeviceIndex, uint32_t* pStatus) {
  return RunExport(DeviceIndex, HasFIFO, [&](uint32_t slot, TDeviceData&) -> DWORD {
    uint32_t status = 0;
    uint32_t size = sizeof status;
    if (DWORD r = VendorReadImpl(slot, ReqStreamStatus, 0, 0, size, &status)) return r;
    if (size < sizeof status) return ERROR_HANDLE_EOF;
    StoreToCaller(pStatus, status);
    return ERROR_SUCCESS;
  });
}

// Bytes on the analog-input boards (whole 512-byte packets), 16-bit samples
// on the digital-stream boards (whole 256-sample blocks). Nothing goes to the
// board: the next stream takes the size.
uint32_t Kelbus_SetStreamingBlockSize(uint32_t DeviceIndex, uint32_t BlockSize) {
  return RunExport(DeviceIndex, HasStreams, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (BlockSize == 0 || BlockSize > MaxBlockSize) return ERROR_INVALID_PARAMETER;
    const uint32_t size = RoundUp(BlockSize, d.Caps.bADCBulk ? 512 : 256);
    std::atomic_ref(d.Caps.StreamingBlockSize).store(size);
    return ERROR_SUCCESS;
  });
}

uint32_t Kelbus_ResetChip(uint32_t DeviceIndex) {
  return Guarded([&] { return identity::ResetChip<TKelbusLayer>(DeviceIndex); });
}

uint32_t Kelbus_AbortPipe(uint32_t DeviceIndex, uint8_t PipeID) {
  return RunExport(DeviceIndex,
                   [&](uint32_t slot, TDeviceData&) { return AbortPipeRequest(slot, PipeID); });
}

// A negative or not finite duration has no ticks to send: 87. A rate below
// the slowest one (negative, not a number) turns the sync off.
uint32_t DIO_QVR_DoSync(uint32_t DeviceIndex, double* BaseHz, double* DurationA,
                        double* DurationB, double* DurationC) {
  return RunExport(
      DeviceIndex, [](const TDeviceData& d) { return d.Caps.bSetCustomClocks; },
      [&](uint32_t slot, TDeviceData&) -> DWORD {
        double hz = LoadFromCaller(BaseHz);
        std::array<double*, 3> pointers{DurationA, DurationB, DurationC};
        std::array<double, 3> durations{};
        for (size_t i = 0; i < 3; ++i) durations[i] = LoadFromCaller(pointers[i]);
        for (double x : durations)
          if (!std::isfinite(x) || x < 0) return ERROR_INVALID_PARAMETER;
        const TSync s = SyncSettings(hz, durations);
        StoreToCaller(BaseHz, hz);
        for (size_t i = 0; i < 3; ++i) StoreToCaller(pointers[i], durations[i]);
        return VendorWriteImpl(slot, ReqSync, static_cast<uint16_t>(s.divisor | s.ticks[0] << 8),
                               static_cast<uint16_t>(s.ticks[1] | s.ticks[2] << 8), 0, nullptr);
      });
}

uint32_t DIO_QVR_DebounceSet(uint32_t DeviceIndex, uint32_t DebounceCount) {
  return RunExport(DeviceIndex, HasDebounce, [&](uint32_t slot, TDeviceData&) {
    return VendorWriteImpl(slot, ReqDebounce, static_cast<uint16_t>(DebounceCount), DebounceSet, 0,
                           nullptr);
  });
}

uint32_t DIO_QVR_DebounceReadAll(uint32_t DeviceIndex, uint8_t* pData) {
  return RunExport(DeviceIndex, HasDebounce, [&](uint32_t slot, TDeviceData& d) {
    uint32_t size = 2 * d.Caps.DIOBytes;
    return VendorReadImpl(slot, ReqDebounce, 0, DebounceRead, size, pData);
  });
}

// The limits are the caller's bytes, behind a flag byte; each request
// validates the index itself.
uint32_t DAC_QVR_SetRangeLimits(uint32_t DeviceIndex, uint8_t* pLimits) {
  return Guarded([&] {
    std::array<uint8_t, 1 + RangeLimitBytes> record{1};
    win::ReadFromCaller(record.data() + 1, pLimits, RangeLimitBytes);
    return GenericVendorWrite(DeviceIndex, identity::ReqEEPROM, identity::RangeLimitsAddress, 0,
                              record.size(), record.data());
  });
}

uint32_t DAC_QVR_ClearRangeLimits(uint32_t DeviceIndex) {
  uint8_t cleared = 0;
  return GenericVendorWrite(DeviceIndex, identity::ReqEEPROM, identity::RangeLimitsAddress, 0, 1,
                            &cleared);
}

uint32_t DIO_QVR_ReadAllString(uint32_t DeviceIndex, void* pBuffer, uint32_t* Size) {
  uint32_t stored = 0;
  const DWORD r = Guarded([&]() -> DWORD {
    uint32_t slot = DeviceIndex;
    if (DWORD code = ValidateDevice(slot)) return code;
    const uint32_t D = DeviceTable[slot].Caps.DIOBytes;
    if (D == 0) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return ReadSnapshots(slot, D, static_cast<uint8_t*>(pBuffer), LoadFromCaller(Size), stored);
  });
  // After a failure inside the call, no byte counts as stored.
  if (r == ERROR_INTERNAL_ERROR) stored = 0;
  const DWORD w = Guarded([&] {
    StoreToCaller(Size, stored);
    return DWORD{ERROR_SUCCESS};
  });
  return w != ERROR_SUCCESS ? w : r;
}

// The block: D, the digital bytes, the analog part's byte count, then the
// analog values as the caller lays them out.
uint32_t DACDIO_WriteAll(uint32_t DeviceIndex, uint16_t* pDACData, uint8_t* pDIOData) {
  return RunExport(DeviceIndex, HasCombinedWrite, [&](uint32_t slot, TDeviceData& d) {
    const uint32_t D = d.Caps.DIOBytes;
    const uint32_t analog = 2 * d.Caps.ImmDACs;
    std::vector<uint8_t> block(2 + D + analog);
    block[0] = static_cast<uint8_t>(D);
    win::ReadFromCaller(block.data() + 1, pDIOData, D, ERROR_INTERNAL_ERROR);
    block[1 + D] = static_cast<uint8_t>(analog);
    win::ReadFromCaller(block.data() + 2 + D, pDACData, analog, ERROR_INTERNAL_ERROR);
    return VendorWriteImpl(slot, ReqWriteAll, 0, 0, static_cast<uint32_t>(block.size()),
                           block.data());
  });
}

}  // namespace api
}  // namespace kelbus
