// Fast scans: a bulk A/D board is prepared once for counter-paced scans (its
// block saved, then replaced by a prepared one), scanned any number of times
// with no block transfer, then given its saved block back.
//   - FastIT: every channel up to 64, in the board's fast mode; each scan is
//     started by writing counter 2's mode twice.
//   - QVR: the block's own channels, paced by a clock the caller started.
// The calls keep the two blocks of each kind in the slot; a failed prepare
// keeps neither, so no later reset writes a stale or half-read block.
#include <algorithm>
#include <vector>

#include "adc.h"
#include "api.h"

namespace kelbus {

namespace {

// OUT 0xD4, wValue 0x1E, wIndex 0, one byte: fast mode on (1) or off (0).
constexpr uint8_t ReqFastMode = 0xD4;
constexpr uint16_t FastModeValue = 0x1E;
constexpr DWORD FastScanWaitMS = 1000;
// Byte 17: a counter-paced scan (bits 0 and 2); bit 4 is the board's own and
// is carried over.
constexpr uint8_t tmCounterPacedScan = 0x05;
constexpr uint8_t tmKept = 0x10;
constexpr uint32_t MaxFastITChannels = 64;
constexpr uint8_t MinFastITOversample = 3;
// The counter whose mode writes start a FastIT scan.
constexpr uint32_t StartCounterBlock = 0;
constexpr uint32_t StartCounter = 2;

bool HasFastScan(const TDeviceData& d) {
  return d.Caps.bADCBulk && d.Caps.ConfigBytes > cbOversample;
}

DWORD SetFastMode(uint32_t Slot, bool on) {
  uint8_t data = on ? 1 : 0;
  return VendorWriteImpl(Slot, ReqFastMode, FastModeValue, 0, 1, &data);
}

// One kind of fast scan: where its blocks live, how it prepares the board's
// block, and how it starts and averages a scan.
struct TFastKind {
  std::vector<uint8_t> TADCState::TFastScanBlocks::*prepared;
  std::vector<uint8_t> TADCState::TFastScanBlocks::*saved;
  // Fast mode is on while prepared, and each scan is started from counter 2.
  bool fastMode;
  void (*prepare)(const TDeviceData& d, std::span<const uint8_t> old, std::span<uint8_t> block);
  // The first conversion of channel c's mean, before it is lowered to the
  // oversample count.
  uint8_t (*firstConversion)(const TDeviceData& d, uint32_t c);
};

// The channel count of a FastIT block: channels 0 to count - 1.
void SetFastITChannels(std::span<uint8_t> block, uint32_t count) {
  uint8_t last = uint8_t(count - 1);
  block[cbScanLimits] = uint8_t(last << 4);
  if (block.size() > cbScanLimitsHigh) block[cbScanLimitsHigh] = last & 0xF0;
}

void PrepareFastIT(const TDeviceData& d, std::span<const uint8_t> old, std::span<uint8_t> block) {
  std::copy_n(old.begin(), cbCalMode, block.begin());
  block[cbTrigMode] = (old[cbTrigMode] & tmKept) | tmCounterPacedScan;
  block[cbOversample] = std::max(old[cbOversample], MinFastITOversample);
  SetFastITChannels(block, std::min(MaxFastITChannels, d.Caps.ADCMUXChannels));
}

void PrepareQVR(const TDeviceData&, std::span<const uint8_t> old, std::span<uint8_t> block) {
  std::copy_n(old.begin(), cbCalMode, block.begin());
  block[cbTrigMode] = (old[cbTrigMode] & tmKept) | tmCounterPacedScan;
  block[cbOversample] = std::max<uint8_t>(old[cbOversample], 1);
  block[cbScanLimits] = old[cbScanLimits];
  if (block.size() > cbScanLimitsHigh) block[cbScanLimitsHigh] = old[cbScanLimitsHigh];
}

// Channels of range group 0 settle longer after the multiplexer switched.
uint8_t FastITFirst(const TDeviceData& d, uint32_t c) {
  return (c >> d.Caps.RangeShift) == 0 ? 4 : 1;
}
uint8_t QVRFirst(const TDeviceData&, uint32_t) { return 1; }

constexpr TFastKind FastIT{&TADCState::TFastScanBlocks::FastITConfig,
                           &TADCState::TFastScanBlocks::FastITBakConfig,
                           true,
                           PrepareFastIT,
                           FastITFirst};
constexpr TFastKind QVR{&TADCState::TFastScanBlocks::QVR_FastConfig,
                        &TADCState::TFastScanBlocks::QVR_FastBakConfig,
                        false,
                        PrepareQVR,
                        QVRFirst};

std::vector<uint8_t> Copy(TDeviceData& d, std::vector<uint8_t> TADCState::TFastScanBlocks::*which) {
  std::lock_guard lock(d.ADC.hFastScanMutex);
  return d.ADC.Fast.*which;
}

void Keep(TDeviceData& d, const TFastKind& kind, std::vector<uint8_t> prepared,
          std::vector<uint8_t> saved) {
  std::lock_guard lock(d.ADC.hFastScanMutex);
  d.ADC.Fast.*kind.prepared = std::move(prepared);
  d.ADC.Fast.*kind.saved = std::move(saved);
}

DWORD Prepare(uint32_t Slot, TDeviceData& d, const TFastKind& kind) {
  // Nothing is kept until the board holds the prepared block.
  Keep(d, kind, {}, {});
  std::vector<uint8_t> saved(d.Caps.ConfigBytes);
  if (DWORD r = ReadConfigBlock(Slot, saved)) return r;
  std::vector<uint8_t> prepared(d.Caps.ConfigBytes);
  kind.prepare(d, saved, prepared);
  DWORD r = WriteConfigBlock(Slot, prepared);
  if (r == ERROR_SUCCESS && kind.fastMode) r = SetFastMode(Slot, true);
  if (r != ERROR_SUCCESS) {
    WriteConfigBlock(Slot, saved);
    return r;
  }
  Keep(d, kind, std::move(prepared), std::move(saved));
  return ERROR_SUCCESS;
}

DWORD Restore(uint32_t Slot, TDeviceData& d, const TFastKind& kind) {
  const std::vector<uint8_t> saved = Copy(d, kind.saved);
  if (saved.size() != d.Caps.ConfigBytes) return ERROR_INSUFFICIENT_BUFFER;
  if (DWORD r = WriteConfigBlock(Slot, saved)) return r;
  return kind.fastMode ? SetFastMode(Slot, false) : ERROR_SUCCESS;
}

DWORD Scan(uint32_t Slot, TDeviceData& d, const TFastKind& kind, double* pVolts) {
  const std::vector<uint8_t> block = Copy(d, kind.prepared);
  if (block.empty()) return ERROR_INTERNAL_ERROR;
  auto [start, end] = DecodeScanLimits(block);
  // The QVR block's channels are the board's: never more than the caller's
  // array of the board's channels holds.
  if (start > end || end >= d.Caps.ADCMUXChannels) return ERROR_INVALID_PARAMETER;
  const uint32_t channels = end - start + 1;
  const uint8_t os = block[cbOversample];
  std::vector<uint16_t> samples(channels * (os + 1u));
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(samples.data()), samples.size() * 2);
  std::function<void()> startCounter;
  if (kind.fastMode)
    startCounter = [Slot] {
      // Mode 0 then mode 1 starts the prepared scan; the scan's own time-out
      // tells when they did not.
      api::CTR_8254Mode(Slot, StartCounterBlock, StartCounter, 0);
      api::CTR_8254Mode(Slot, StartCounterBlock, StartCounter, 1);
    };
  if (DWORD r = AcquireInto(Slot, d, bytes, FastScanWaitMS, startCounter)) return r;
  std::vector<double> volts;
  for (uint32_t c = start; c <= end; ++c) {
    double mean = MeanCount(samples, os, c - start, kind.firstConversion(d, c));
    volts.push_back(CountsToVolts(mean, ChannelRangeCode(block, d, c)));
  }
  StoreChannels(pVolts, start, std::span<const double>(volts));
  return ERROR_SUCCESS;
}

using TFastStep = DWORD (*)(uint32_t Slot, TDeviceData& d, const TFastKind& kind);

uint32_t RunFast(uint32_t DeviceIndex, TFastStep step, const TFastKind& kind) {
  return RunExport(DeviceIndex, HasFastScan,
                   [&](uint32_t slot, TDeviceData& d) { return step(slot, d, kind); });
}

uint32_t RunScan(uint32_t DeviceIndex, const TFastKind& kind, double* pBuf) {
  return RunExport(DeviceIndex, HasFastScan,
                   [&](uint32_t slot, TDeviceData& d) { return Scan(slot, d, kind, pBuf); });
}

}  // namespace

namespace api {

uint32_t ADC_InitFastITScanV(uint32_t DeviceIndex) {
  return RunFast(DeviceIndex, Prepare, FastIT);
}
uint32_t ADC_ResetFastITScanV(uint32_t DeviceIndex) {
  return RunFast(DeviceIndex, Restore, FastIT);
}
uint32_t ADC_GetFastITScanV(uint32_t DeviceIndex, double* pBuf) {
  return RunScan(DeviceIndex, FastIT, pBuf);
}
uint32_t ADC_InitFastScanV(uint32_t DeviceIndex) { return RunFast(DeviceIndex, Prepare, QVR); }
uint32_t ADC_ResetFastScanV(uint32_t DeviceIndex) { return RunFast(DeviceIndex, Restore, QVR); }
uint32_t ADC_GetFastScanV(uint32_t DeviceIndex, double* pBuf) {
  return RunScan(DeviceIndex, QVR, pBuf);
}

uint32_t ADC_SetFastITScanVChannels(uint32_t DeviceIndex, uint32_t ChannelCount) {
  return RunExport(DeviceIndex, HasFastScan, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    std::vector<uint8_t> block = Copy(d, FastIT.prepared);
    if (block.size() <= cbOversample) return ERROR_NOT_READY;
    if (ChannelCount == 0) return ERROR_INVALID_PARAMETER;
    SetFastITChannels(block, std::min(ChannelCount, d.Caps.ADCMUXChannels));
    if (DWORD r = WriteConfigBlock(slot, block)) return r;
    // Kept only once the board holds it, so the scans are sized as the
    // board runs them.
    std::lock_guard lock(d.ADC.hFastScanMutex);
    d.ADC.Fast.FastITConfig = std::move(block);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_GetITScanV(uint32_t DeviceIndex, double* pBuf) {
  return RunExport(DeviceIndex, HasFastScan, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = Prepare(slot, d, FastIT)) return r;
    if (DWORD r = Scan(slot, d, FastIT, pBuf)) {
      Restore(slot, d, FastIT);
      return r;
    }
    return Restore(slot, d, FastIT);
  });
}

}  // namespace api
}  // namespace kelbus
