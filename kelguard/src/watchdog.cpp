// The USB watchdog: time-out and reset duration, start, pet and stop,
// temperature and status, the event wait, and the event thread that stops
// the watchdog or shuts the computer down when the event comes.
#include <array>
#include <cmath>

#include "device.h"
#include "kelcommon/cyusb.h"
#include "kelcommon/wdgaction.h"
#include "kelcommon/winkind.h"
#include "usb_layer.h"
#include "watchdog.h"
#include "win/power.h"

namespace kelguard {
namespace {

// The watchdog's commands: request 0x40 OUT with these wIndex values.
constexpr uint16_t WDGStopIndex = 0x44;
constexpr uint16_t WDGAbortIndex = 0x49;
constexpr uint16_t WDGPetIndex = 0x50;
constexpr uint16_t WDGStartIndex = 0x52;
constexpr uint16_t WDGTimeoutIndex = 0x54;
constexpr uint16_t WDGArmIndex = 0x69;

constexpr uint32_t WDGStatusSize = 23;
constexpr size_t TemperatureOffset = 15;
constexpr size_t StatusOffset = 17;
constexpr uint32_t NoStatus = 4096;
constexpr uint32_t EventRecordSize = 5;
// The time-out an action that shuts down leaves the watchdog, in ms: the
// computer gets that long to go down before the board resets it.
constexpr double ShutdownTimeoutMS = 90000;

// WDGConfigBlock: the library fills these defaults before reading the
// board's block over them and changes only bytes 2 and 5.
using TWDGConfigBlock = std::array<uint8_t, 14>;
constexpr TWDGConfigBlock DefaultWDGConfig = {14, 1, 255, 10, 0, 1, 1, 1, 0, 1, 255, 0, 0, 0};
constexpr size_t StartedOffset = 2;
constexpr size_t ResetDurationOffset = 5;

// The watchdog calls other than the event wait need WDGInit on the slot.
template <class Body>
DWORD RunWDG(uint32_t DeviceIndex, Body body) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (!d.bWDGInit) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return body(slot);
  });
}

DWORD WDGCommand(uint32_t slot, uint16_t Index, uint16_t Value = 0) {
  return VendorWriteImpl(slot, ReqWDG, Value, Index, 0, nullptr);
}

// The board's block over the defaults. A block that does not come whole
// keeps the defaults after the bytes received: the block written back is
// always whole, so no setting is lost on the way.
TWDGConfigBlock ReadWDGConfig(uint32_t slot) {
  TWDGConfigBlock block = DefaultWDGConfig;
  TWDGConfigBlock read{};
  uint32_t size = read.size();
  if (VendorReadImpl(slot, ReqWDG, 0, 0, size, read.data()) == ERROR_SUCCESS)
    std::copy_n(read.begin(), size, block.begin());
  return block;
}

DWORD WriteWDGConfig(uint32_t slot, const TWDGConfigBlock& block) {
  return VendorWriteImpl(slot, ReqWDG, 0, 0, block.size(), block.data());
}

// The 23-byte status block; a shorter answer is no status.
DWORD ReadWDGStatus(uint32_t slot, std::array<uint8_t, WDGStatusSize>& block) {
  uint32_t size = block.size();
  if (DWORD r = VendorReadImpl(slot, ReqWDG, 0, 0, size, block.data())) return r;
  return size < block.size() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

// A time or duration the caller gives must be a number.
double LoadMilliseconds(const double* p) {
  const double ms = win::LoadFromCaller(p);
  if (!std::isfinite(ms)) throw win::ResultError(ERROR_INVALID_PARAMETER);
  return ms;
}

}  // namespace

uint16_t TimeoutSeconds(double ms) {
  if (ms == 0) return 0;
  double s = std::fmod(std::nearbyint(ms / 1000), 65536.0);
  if (s < 0) s += 65536;
  const auto seconds = static_cast<uint16_t>(s);
  return seconds == 0 ? 1 : seconds;
}

uint8_t ResetDurationSeconds(double ms) {
  if (ms <= 0) return 0;
  if (ms <= 1 || ms >= 255000) return 255;
  const auto seconds = static_cast<uint8_t>(std::nearbyint(ms / 1000));
  return seconds == 0 ? 1 : seconds;
}

double Celsius(uint16_t raw) { return raw * 175.72 / 65536 - 46.85; }

// The action is read when the event comes, so a later WDGHandleIRQ also
// changes it for a thread already waiting. An event that came is acted on
// even when the thread is being stopped meanwhile.
void TBulkPseudoIRQThread::Execute() {
  if (bAbort || api::WaitForWDG(DI) != ERROR_SUCCESS) return;
  const uint32_t action = DeviceTable[DI].WDGAction;
  const uint32_t flags = kelcommon::WDGExitFlags(action, kelcommon::bNewerThanNT50);
  if ((action & kelcommon::wafStop) != 0) {
    api::WDGStop(DI);
  } else if (flags != 0) {
    double ms = ShutdownTimeoutMS;
    api::WDGSetTimeout(DI, &ms);
  }
  if (flags == 0) return;
  kelcommon::EnablePrivilege("SeShutdownPrivilege");
  ExitWindowsEx(flags, 0);
}

void TBulkPseudoIRQThread::Unblock() { AbortBulkPipe(DI, WDGEventPipe); }

}  // namespace kelguard

namespace kelguard::api {

uint32_t WaitForWDG(uint32_t DeviceIndex) {
  return WaitForRecord(DeviceIndex, WDGEventPipe, EventRecordSize,
                       [](const std::vector<uint8_t>& record) -> DWORD {
                         if (record.size() < EventRecordSize) return ERROR_INVALID_DATA;
                         return (record[4] & 1) != 0 ? ERROR_SUCCESS : ERROR_OPERATION_ABORTED;
                       });
}

uint32_t AbortWDGRequest(uint32_t DeviceIndex) {
  return GenericVendorWrite(DeviceIndex, ReqWDG, 0, WDGAbortIndex, 0, nullptr);
}

uint32_t WDGInit(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (!d.PIDCaps.bCanWDGInit) return ERROR_INVALID_ACCESS_TO_LOCATION;
    d.bWDGInit = true;
    return ERROR_SUCCESS;
  });
}

// The programmed time-out comes back before the index is looked at.
uint32_t WDGSetTimeout(uint32_t DeviceIndex, double* pMilliseconds) {
  return win::Guarded([&]() -> DWORD {
    const uint16_t seconds = TimeoutSeconds(LoadMilliseconds(pMilliseconds));
    win::StoreToCaller(pMilliseconds, seconds * 1000.0);
    return RunWDG(DeviceIndex,
                  [&](uint32_t slot) { return WDGCommand(slot, WDGTimeoutIndex, seconds); });
  });
}

uint32_t WDGSetResetDuration(uint32_t DeviceIndex, double* pMilliseconds) {
  return win::Guarded([&]() -> DWORD {
    const uint8_t seconds = ResetDurationSeconds(LoadMilliseconds(pMilliseconds));
    win::StoreToCaller(pMilliseconds, seconds * 1000.0);
    return RunWDG(DeviceIndex, [&](uint32_t slot) {
      TWDGConfigBlock block = ReadWDGConfig(slot);
      block[ResetDurationOffset] = seconds;
      return WriteWDGConfig(slot, block);
    });
  });
}

uint32_t WDGStart(uint32_t DeviceIndex) {
  return RunWDG(DeviceIndex, [&](uint32_t slot) {
    TWDGConfigBlock block = ReadWDGConfig(slot);
    WDGCommand(slot, WDGStartIndex);
    block[StartedOffset] = 255;
    return WriteWDGConfig(slot, block);
  });
}

uint32_t WDGPet(uint32_t DeviceIndex) {
  return RunWDG(DeviceIndex, [&](uint32_t slot) { return WDGCommand(slot, WDGPetIndex); });
}

uint32_t WDGStop(uint32_t DeviceIndex) {
  return RunWDG(DeviceIndex, [&](uint32_t slot) { return WDGCommand(slot, WDGStopIndex); });
}

uint32_t WDGReadTemp(uint32_t DeviceIndex, double* pDegreesF) {
  return win::Guarded([&]() -> DWORD {
    win::StoreToCaller(pDegreesF, 0.0);
    return RunWDG(DeviceIndex, [&](uint32_t slot) -> DWORD {
      std::array<uint8_t, WDGStatusSize> block{};
      if (DWORD r = ReadWDGStatus(slot, block)) return r;
      const auto raw = static_cast<uint16_t>(block[TemperatureOffset] |
                                             block[TemperatureOffset + 1] << 8);
      win::StoreToCaller(pDegreesF, Celsius(raw) * 1.8 + 32);
      return ERROR_SUCCESS;
    });
  });
}

uint32_t WDGReadStatus(uint32_t DeviceIndex, uint32_t* pStatus) {
  return win::Guarded([&]() -> DWORD {
    win::StoreToCaller(pStatus, NoStatus);
    return RunWDG(DeviceIndex, [&](uint32_t slot) -> DWORD {
      std::array<uint8_t, WDGStatusSize> block{};
      if (DWORD r = ReadWDGStatus(slot, block)) return r;
      win::StoreToCaller(pStatus, uint32_t{block[StatusOffset]});
      return ERROR_SUCCESS;
    });
  });
}

uint32_t WDGHandleIRQ(uint32_t DeviceIndex, uint32_t Action) {
  if (Action > kelcommon::wafHighest) return ERROR_INVALID_PARAMETER;
  return RunWDG(DeviceIndex, [&](uint32_t slot) -> DWORD {
    if (DWORD r = WDGCommand(slot, WDGArmIndex)) return r;
    TDeviceData& d = DeviceTable[slot];
    d.WDGAction = Action;
    auto thread = std::make_shared<TBulkPseudoIRQThread>(slot);
    std::lock_guard lock(d.hWorkerMutex);
    // Listed only once running: a thread that never started could not end.
    thread->Start();
    d.Workers.Add(thread);
    d.BulkPseudoIRQThread = thread;
    return ERROR_SUCCESS;
  });
}

uint32_t EmergencyReboot(void) {
  kelcommon::EnablePrivilege("SeShutdownPrivilege");
  if (ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0)) return ERROR_SUCCESS;
  return kelcommon::cyusb::LastErrorOr31();
}

}  // namespace kelguard::api
