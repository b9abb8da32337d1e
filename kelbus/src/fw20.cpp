// The extras of boards running firmware 2.0: the plug-and-play record as the
// board gave it, the defaults the board keeps, its global tick clock, a
// watchdog, input latches and debouncing, PWM output and the digital
// automap table.
//
// Most of them travel on one vendor request, 0x3C, whose wIndex names the
// sub-command. The library moves the tables and configurations as bytes:
// their layouts belong to the firmware. The limits the board reports in its
// plug-and-play record are the caller's to read and respect.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "api.h"
#include "clocks.h"
#include "device.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqExtras = 0x3C;
constexpr uint8_t ReqWatchdogStatus = 0x2E;
constexpr uint8_t ReqLatchRecord = 0x14;
constexpr uint8_t ReqDebouncedInputs = 0x15;

// Sub-commands of request 0x3C (its wIndex).
constexpr uint16_t SubSaveDefaults = 0x10;
constexpr uint16_t SubFactoryDefaults = 0x11;
constexpr uint16_t SubGetDefaults = 0x20;
constexpr uint16_t SubSetDefaults = 0x22;
constexpr uint16_t SubWatchdogConfig = 0x41;
constexpr uint16_t SubDebounceConfig = 0x51;
constexpr uint16_t SubLatchDivisor = 0x63;
constexpr uint16_t SubPWMStart = 0x71;
constexpr uint16_t SubAutomapTable = 0x81;
constexpr uint16_t SubAutomapClear = 0x82;
constexpr uint16_t SubAutomapEntry = 0x84;
// The watchdog status request carries the watchdog's sub-command too.
constexpr uint16_t WatchdogIndex = 0x41;

// The firmware refuses to change its stored defaults unless wValue carries
// this word: a stray request cannot overwrite them.
constexpr uint16_t DefaultsGuardWord = 0xDEF5;

constexpr uint32_t MaxTableBytes = 1024;
constexpr uint32_t MaxAutomapBytes = 64;
constexpr uint32_t MaxPWMBytes = 16;
constexpr uint8_t PWMBlockMark = 0x64;
constexpr uint32_t PWMBlockBytes = 1 + MaxPWMBytes + 1;
constexpr uint32_t WatchdogPetBytes = 2;
constexpr size_t PNPBytesAfterSize = sizeof(TPNPData) - 1;

using TBytes = std::vector<uint8_t>;

// Every export here answers only on firmware 2.0.
template <class Body>
DWORD RunFirmware20(uint32_t DeviceIndex, Body body) noexcept {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = CheckFirmware20(slot)) return r;
    return body(slot, d);
  });
}

// `size` bytes of a caller's table; a fault gives 998 before anything goes
// out.
TBytes TableFromCaller(const void* p, uint32_t size) {
  TBytes bytes(size);
  win::ReadFromCaller(bytes.data(), p, size);
  return bytes;
}

DWORD SendExtra(uint32_t Slot, uint16_t Sub, uint16_t Value, const TBytes& Data = {}) {
  return VendorWriteImpl(Slot, ReqExtras, Value, Sub, static_cast<uint32_t>(Data.size()),
                         Data.data());
}

// Reads up to the caller's capacity into a buffer of the library's own and
// hands over what came. The capacity is proved writable first, so a bad
// buffer gives 998 with nothing asked; on failure the caller's buffer and
// Size keep their values.
DWORD ReadIntoCaller(uint32_t Slot, uint8_t Request, uint16_t Index, void* pData,
                     uint32_t* Size) {
  const uint32_t capacity = LoadFromCaller(Size);
  if (capacity > MaxTableBytes) return ERROR_BAD_LENGTH;
  win::ProbeCallerWritable(pData, capacity);
  TBytes buffer(capacity);
  uint32_t got = capacity;
  if (DWORD r = VendorReadImpl(Slot, Request, 0, Index, got, buffer.data())) return r;
  got = std::min(got, capacity);
  win::WriteToCaller(pData, buffer.data(), got);
  StoreToCaller(Size, got);
  return ERROR_SUCCESS;
}

// An odd table size loses its last byte, and the caller learns the size
// used.
uint32_t EvenSize(uint32_t* Size, uint32_t Limit) {
  uint32_t size = LoadFromCaller(Size);
  if (size > Limit) throw ResultError(ERROR_BAD_LENGTH);
  if (size % 2 != 0) StoreToCaller(Size, --size);
  return size;
}

uint16_t WatchdogTimeout(double t) {
  if (!(t > 0.0)) return 0;
  if (t >= 65535.0) return 0xFFFF;
  return static_cast<uint16_t>(std::nearbyint(t));
}

DWORD ReadLatchRecord(uint32_t Slot, uint32_t D, TBytes& record, uint32_t& got) {
  record.assign(3 * size_t{D}, 0);
  got = 3 * D;
  return VendorReadImpl(Slot, ReqLatchRecord, 0, 0, got, record.data());
}

}  // namespace

namespace api {

uint32_t Kelbus_QuerySimplePNPData(uint32_t DeviceIndex, void* pPNPData, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t, TDeviceData& d) -> DWORD {
    const uint8_t p = d.PNPData.PNPSize;
    if (p == 0) {
      StoreToCaller(Size, uint32_t{0});
      return ERROR_SUCCESS;
    }
    const size_t n = std::min<size_t>({LoadFromCaller(Size), p - 1u, PNPBytesAfterSize});
    const auto* record = reinterpret_cast<const uint8_t*>(&d.PNPData);
    win::WriteToCaller(pPNPData, record + 1, n);
    StoreToCaller(Size, uint32_t{p - 1u});
    return ERROR_SUCCESS;
  });
}

uint32_t Kelbus_SaveStateAsDefaults(uint32_t DeviceIndex) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return SendExtra(slot, SubSaveDefaults, DefaultsGuardWord);
  });
}

uint32_t Kelbus_RestoreFactoryDefaults(uint32_t DeviceIndex) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return SendExtra(slot, SubFactoryDefaults, DefaultsGuardWord);
  });
}

uint32_t Kelbus_SetDefaultsTable(uint32_t DeviceIndex, void* pTable, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    const uint32_t size = LoadFromCaller(Size);
    if (size > MaxTableBytes) return ERROR_BAD_LENGTH;
    return SendExtra(slot, SubSetDefaults, DefaultsGuardWord, TableFromCaller(pTable, size));
  });
}

uint32_t Kelbus_GetDefaultsTable(uint32_t DeviceIndex, void* pTable, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return ReadIntoCaller(slot, ReqExtras, SubGetDefaults, pTable, Size);
  });
}

uint32_t Kelbus_SetGlobalTickRate(uint32_t DeviceIndex, double* Hz) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    double rate = LoadFromCaller(Hz);
    const DWORD r = SetSlowWaveClock(slot, rate);
    StoreToCaller(Hz, rate);
    return r;
  });
}

// A time-out that is not a number or infinite names no setting: 87.
uint32_t WDG_SetConfig(uint32_t DeviceIndex, double* pTimeout, void* pConfig, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    const double timeout = LoadFromCaller(pTimeout);
    if (!std::isfinite(timeout)) return ERROR_INVALID_PARAMETER;
    const uint16_t t = WatchdogTimeout(timeout);
    const uint32_t size = LoadFromCaller(Size);
    if (size > MaxTableBytes) return ERROR_BAD_LENGTH;
    TBytes data{static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8)};
    const TBytes config = TableFromCaller(pConfig, size);
    data.insert(data.end(), config.begin(), config.end());
    return SendExtra(slot, SubWatchdogConfig, 0, data);
  });
}

uint32_t WDG_GetStatus(uint32_t DeviceIndex, void* pStatus, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return ReadIntoCaller(slot, ReqWatchdogStatus, WatchdogIndex, pStatus, Size);
  });
}

// Reading the status services the watchdog.
uint32_t WDG_Pet(uint32_t DeviceIndex, uint32_t Flags) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    if (Flags != 0) return ERROR_INVALID_FLAG_NUMBER;
    uint8_t status[WatchdogPetBytes] = {};
    uint32_t size = sizeof status;
    return VendorReadImpl(slot, ReqWatchdogStatus, 0, WatchdogIndex, size, status);
  });
}

uint32_t DIO_Automap_ClearTable(uint32_t DeviceIndex) {
  return RunFirmware20(DeviceIndex,
                       [&](uint32_t slot, TDeviceData&) { return SendExtra(slot, SubAutomapClear, 0); });
}

uint32_t DIO_Automap_SetTable(uint32_t DeviceIndex, void* pTable, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    const uint32_t size = EvenSize(Size, MaxAutomapBytes);
    return SendExtra(slot, SubAutomapTable, 0, TableFromCaller(pTable, size));
  });
}

uint32_t DIO_Automap_AddEntry(uint32_t DeviceIndex, void* pEntry) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return SendExtra(slot, SubAutomapEntry, 0, TableFromCaller(pEntry, 2));
  });
}

uint32_t DIO_Automap_SetTickDivisor(uint32_t, uint32_t) { return ERROR_NOT_SUPPORTED; }

uint32_t DIO_PWM_Start(uint32_t DeviceIndex, void* pTable, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    const uint32_t size = EvenSize(Size, MaxPWMBytes);
    const TBytes table = TableFromCaller(pTable, size);
    TBytes block(PWMBlockBytes, 0);
    block[0] = PWMBlockMark;
    std::ranges::copy(table, block.begin() + 1);
    block[PWMBlockBytes - 1] = static_cast<uint8_t>(size / 2);
    return SendExtra(slot, SubPWMStart, 0, block);
  });
}

uint32_t DIO_Latch_SetDivisor(uint32_t DeviceIndex, uint8_t* pDivisor) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) {
    return SendExtra(slot, SubLatchDivisor, 0, TableFromCaller(pDivisor, 1));
  });
}

// Reading the latch record resets the latches.
uint32_t DIO_Latch_Reset(uint32_t DeviceIndex) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData& d) {
    TBytes record;
    uint32_t got = 0;
    return ReadLatchRecord(slot, d.Caps.DIOBytes, record, got);
  });
}

// The record's three parts go to the third, the first and the second
// buffer, in that order.
uint32_t DIO_Latch_Read(uint32_t DeviceIndex, void* pFirst, void* pSecond, void* pThird,
                        uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const uint32_t D = d.Caps.DIOBytes;
    const uint32_t n = std::min(LoadFromCaller(Size), D);
    void* targets[3] = {pThird, pFirst, pSecond};
    for (void* target : targets) win::ProbeCallerWritable(target, n);
    TBytes record;
    uint32_t got = 0;
    if (DWORD r = ReadLatchRecord(slot, D, record, got)) return r;
    if (got < 3 * D) return ERROR_INVALID_DATA;
    for (uint32_t part = 0; part < 3; ++part)
      win::WriteToCaller(targets[part], record.data() + part * size_t{D}, n);
    StoreToCaller(Size, D);
    return ERROR_SUCCESS;
  });
}

uint32_t DIO_Deb_SetConfig(uint32_t DeviceIndex, void* pConfig, uint32_t* Size) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData&) -> DWORD {
    const uint32_t size = LoadFromCaller(Size);
    if (size > MaxTableBytes) return ERROR_BAD_LENGTH;
    return SendExtra(slot, SubDebounceConfig, 0, TableFromCaller(pConfig, size));
  });
}

uint32_t DIO_Deb_ReadAll(uint32_t DeviceIndex, void* pData) {
  return RunFirmware20(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    const uint32_t D = d.Caps.DIOBytes;
    win::ProbeCallerWritable(pData, D);
    TBytes inputs(D);
    uint32_t got = D;
    if (DWORD r = VendorReadImpl(slot, ReqDebouncedInputs, 0, 0, got, inputs.data())) return r;
    win::WriteToCaller(pData, inputs.data(), std::min(got, D));
    return ERROR_SUCCESS;
  });
}

}  // namespace api
}  // namespace kelbus
