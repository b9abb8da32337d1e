// Polled and triggered scans. AcquireScan prepares the configuration block,
// arms the board, starts the scan (software start, or the board's own start
// with a time-out thread as fallback) and reads the counts; the exports
// average each channel's conversions and convert them to volts.
//
// Boards served: bulk A/D boards (counts on pipe 0x86), the digital-stream
// board (64 frames through a one-shot acquisition) and boards with immediate
// inputs only (one vendor read).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>

#include "adc.h"
#include "adc_fifo.h"
#include "api.h"

namespace kelbus {

namespace {

// One scan moves at most this many counts: the oversample count is lowered
// until the channels fit.
constexpr uint32_t MaxScanCounts = 1024;
constexpr DWORD StreamScanTimeout = 1000;
constexpr uint8_t StreamOversample = 63;
constexpr uint32_t StreamChannels = 2;
// Immediate inputs are 0-5 V converters.
constexpr uint8_t ImmediateRangeCode = 2;
constexpr double ImmediateVoltsPerCount = 5.0 / 65536;
// What ADC_GetChannelV returns for a channel the scan did not reach: the
// quiet NaN with the sign bit set, bit for bit, as callers compare it.
constexpr double UnscannedVolts = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

// One sample instant of the digital-stream board.
#pragma pack(push, 1)
struct TADCDIOFrame {
  uint16_t AD0;
  uint16_t AD1;
  uint32_t DITS2301;
};
#pragma pack(pop)
static_assert(sizeof(TADCDIOFrame) == 8);
constexpr uint32_t StreamFrames = StreamOversample + 1;

DWORD SoftwareStart(uint32_t Slot, uint16_t Channel) {
  return VendorWriteImpl(Slot, ReqStart, 0, Channel, 0, nullptr);
}

// Fires the software start when the board's own start has not come within
// the time-out. Lives inside one triggered scan.
class TTimeoutTriggerThread {
 public:
  TTimeoutTriggerThread(uint32_t DI, int32_t TimeoutMS)
      : DI(DI), TimeoutMS(TimeoutMS), thread_([this] { Execute(); }) {}
  ~TTimeoutTriggerThread() { Finish(); }
  TTimeoutTriggerThread(const TTimeoutTriggerThread&) = delete;
  TTimeoutTriggerThread& operator=(const TTimeoutTriggerThread&) = delete;

  // Asks the thread to end without firing and waits for it; bTimeout is
  // final afterwards.
  void Finish() {
    {
      std::lock_guard lock(lock_);
      terminated_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool TimedOut() const { return bTimeout; }

 private:
  void Execute() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMS);
    {
      std::unique_lock lock(lock_);
      if (changed_.wait_until(lock, deadline, [this] { return terminated_; })) return;
    }
    SoftwareStart(DI, 0);
    bTimeout = true;
    ReleaseThreadDeviceHandle(DI);
  }

  const uint32_t DI;
  const int32_t TimeoutMS;
  std::atomic<bool> bTimeout{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool terminated_ = false;
  std::thread thread_;  // last: the thread reads the fields above
};

// 0 becomes 1, so there is always a conversion after the channel switch.
uint8_t ScanOversample(uint8_t os, uint32_t channels) {
  uint32_t v = std::max<uint32_t>(os, 1);
  if (channels * (v + 1) > MaxScanCounts) v = MaxScanCounts / channels - 1;
  return uint8_t(v);
}

DWORD ReadSamples(uint32_t DeviceIndex, std::vector<uint16_t>& samples) {
  auto* bytes = reinterpret_cast<uint8_t*>(samples.data());
  uint32_t total = uint32_t(samples.size() * sizeof(uint16_t));
  uint32_t filled = 0;
  while (filled < total) {
    uint32_t got = 0;
    if (DWORD r = BulkTransfer(DeviceIndex, ADCPipe, bytes + filled, total - filled, got)) return r;
    filled += std::min(got, total - filled);
  }
  EndFIFORead(DeviceTable[DeviceIndex]);
  return ERROR_SUCCESS;
}

DWORD StartAndRead(uint32_t DeviceIndex, std::vector<uint16_t>& samples, int32_t timeoutMS) {
  if (timeoutMS <= 0) {
    // Not checked: when the board did not start, the read below fails instead.
    SoftwareStart(DeviceIndex, 0);
    return ReadSamples(DeviceIndex, samples);
  }
  TTimeoutTriggerThread trigger(DeviceIndex, timeoutMS);
  DWORD r = ReadSamples(DeviceIndex, samples);
  trigger.Finish();
  return r == ERROR_SUCCESS && trigger.TimedOut() ? ERROR_TIMEOUT : r;
}

DWORD BulkScan(uint32_t DeviceIndex, TDeviceData& d, TScanBlock& block,
               std::vector<uint16_t>& samples, uint8_t& start, uint8_t& end, int32_t timeoutMS) {
  if (d.Caps.ConfigBytes > block.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::span<uint8_t> cfg(block.data(), d.Caps.ConfigBytes);
  if (DWORD r = ReadConfigBlock(DeviceIndex, cfg)) return r;
  uint8_t& mode = cfg[cbTrigMode];
  mode = timeoutMS > 0 ? (mode | tmScan) : ((mode & ~tmStartSources) | tmScan);
  auto [first, last] = DecodeScanLimits(cfg);
  if (first > last || last >= d.Caps.ADCMUXChannels) return ERROR_INVALID_PARAMETER;
  start = uint8_t(first);
  end = uint8_t(last);
  uint32_t channels = last - first + 1;
  uint8_t os = ScanOversample(cfg[cbOversample], channels);
  cfg[cbOversample] = os;
  samples.assign(channels * (os + 1u), 0);
  if (DWORD r = WriteConfigBlock(DeviceIndex, cfg)) return r;
  if (DWORD r = BeginFIFORead(DeviceIndex, d)) return r;
  uint32_t count = uint32_t(samples.size());
  if (DWORD r = VendorWriteImpl(DeviceIndex, ReqAcquire, uint16_t(count >> 16), uint16_t(count),
                                uint32_t(ArmModeWord.size()), ArmModeWord.data()))
    return r;
  return StartAndRead(DeviceIndex, samples, timeoutMS);
}

DWORD StreamScan(uint32_t DeviceIndex, TDeviceData& d, TScanBlock& block,
                 std::vector<uint16_t>& samples, uint8_t& start, uint8_t& end, int32_t timeoutMS) {
  DWORD wait = timeoutMS > 0 ? DWORD(timeoutMS) : StreamScanTimeout;
  std::array<TADCDIOFrame, StreamFrames> frames{};
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(frames.data()), sizeof frames);
  if (DWORD r = AcquireInto(DeviceIndex, d, bytes, wait)) return r;
  start = 0;
  end = StreamChannels - 1;
  block.fill(0);
  uint32_t size = d.Caps.ConfigBytes;
  api::ADC_GetConfig(DeviceIndex, block.data(), &size);
  block[cbOversample] = StreamOversample;
  samples.resize(StreamChannels * StreamFrames);
  for (uint32_t i = 0; i < StreamFrames; ++i) {
    samples[i] = frames[i].AD0;
    samples[StreamFrames + i] = frames[i].AD1;
  }
  return ERROR_SUCCESS;
}

DWORD ImmediateScan(uint32_t DeviceIndex, const TDeviceData& d, TScanBlock& block,
                    std::vector<uint16_t>& samples, uint8_t& start, uint8_t& end) {
  samples.assign(d.Caps.ImmADCs, 0);
  uint32_t wanted = d.Caps.ImmADCs * uint32_t(sizeof(uint16_t));
  uint32_t size = wanted;
  DWORD r = VendorReadImpl(DeviceIndex, ReqStart, 0, 0, size, samples.data());
  if (r == ERROR_SUCCESS && size < wanted) r = ERROR_HANDLE_EOF;
  start = 0;
  end = uint8_t(d.Caps.ImmADCs - 1);
  std::fill_n(block.begin(), cbCalMode, ImmediateRangeCode);
  block[cbOversample] = 0;
  return r;
}

// Averages one scan into the caller's array, at elements start to end.
// `convert` turns (slot record, block, channel, mean count) into the element.
template <class T, class Convert>
DWORD ScanInto(uint32_t DeviceIndex, T* pBuf, int32_t timeoutMS, Convert convert) {
  return Guarded([&]() -> DWORD {
    TScanBlock block{};
    std::vector<uint16_t> samples;
    uint8_t start = 0;
    uint8_t end = 0;
    uint32_t slot = DeviceIndex;
    if (DWORD r = AcquireScan(slot, block, samples, start, end, timeoutMS)) return r;
    const TDeviceData& d = DeviceTable[slot];
    std::vector<T> out;
    // The first conversion after the multiplexer switched is not used.
    for (uint32_t c = start; c <= end; ++c)
      out.push_back(convert(d, block, c, MeanCount(samples, block[cbOversample], c - start, 1)));
    StoreChannels(pBuf, start, std::span<const T>(out));
    return ERROR_SUCCESS;
  });
}

uint16_t ToCounts(const TDeviceData&, const TScanBlock&, uint32_t, double mean) {
  return uint16_t(std::nearbyint(mean));
}

double ToVolts(const TDeviceData& d, const TScanBlock& block, uint32_t channel, double mean) {
  if (block[cbOversample] == 0) return mean * ImmediateVoltsPerCount;
  std::span<const uint8_t> cfg(block.data(), std::min<size_t>(d.Caps.ConfigBytes, block.size()));
  return CountsToVolts(mean, ChannelRangeCode(cfg, d, channel));
}

// A triggered scan always runs the trigger thread.
int32_t TriggerTimeout(int32_t TimeoutMS) { return std::max(TimeoutMS, 1); }

// Calibration modes that switch the converter to ground or to the reference.
uint8_t CalRefMode(uint32_t CalRefSel, bool bipolar) {
  if (CalRefSel == 0) return bipolar ? 5 : 1;
  return bipolar ? 7 : 3;
}

}  // namespace

double MeanCount(std::span<const uint16_t> samples, uint8_t os, uint32_t k, uint8_t first) {
  first = std::min(first, os);
  auto begin = samples.begin() + k * (os + 1u) + first;
  return double(std::accumulate(begin, begin + (os - first + 1), 0u)) / (os - first + 1);
}

DWORD AcquireScan(uint32_t& DeviceIndex, TScanBlock& block, std::vector<uint16_t>& samples,
                  uint8_t& start, uint8_t& end, int32_t timeoutMS) {
  if (DWORD r = ValidateDevice(DeviceIndex)) return r;
  TDeviceData& d = DeviceTable[DeviceIndex];
  if (AcquisitionRunning(d)) return ResultBusy;
  if (d.Caps.bADCBulk) return BulkScan(DeviceIndex, d, block, samples, start, end, timeoutMS);
  if (d.Caps.bADCDIOStream)
    return StreamScan(DeviceIndex, d, block, samples, start, end, timeoutMS);
  if (d.Caps.ImmADCs != 0) return ImmediateScan(DeviceIndex, d, block, samples, start, end);
  return ERROR_INVALID_ACCESS_TO_LOCATION;
}

namespace api {

uint32_t ADC_GetImmediate(uint32_t DeviceIndex, uint32_t Channel, uint16_t* pData) {
  auto has = [](const TDeviceData& d) { return d.Caps.bADCBulk; };
  return RunExport(DeviceIndex, has, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (AcquisitionRunning(d)) return ResultBusy;
    const uint16_t none = 0;
    if (!win::CopyToCaller(pData, &none, sizeof none)) return ERROR_NOACCESS;
    return SoftwareStart(slot, uint16_t(Channel));
  });
}

uint32_t ADC_GetScan(uint32_t DeviceIndex, uint16_t* pBuf) {
  return ScanInto(DeviceIndex, pBuf, 0, ToCounts);
}

uint32_t ADC_GetScanV(uint32_t DeviceIndex, double* pBuf) {
  return ScanInto(DeviceIndex, pBuf, 0, ToVolts);
}

uint32_t ADC_GetTrigScan(uint32_t DeviceIndex, uint16_t* pBuf, int32_t TimeoutMS) {
  return ScanInto(DeviceIndex, pBuf, TriggerTimeout(TimeoutMS), ToCounts);
}

uint32_t ADC_GetTrigScanV(uint32_t DeviceIndex, double* pBuf, int32_t TimeoutMS) {
  return ScanInto(DeviceIndex, pBuf, TriggerTimeout(TimeoutMS), ToVolts);
}

uint32_t ADC_GetChannelV(uint32_t DeviceIndex, uint32_t Channel, double* pBuf) {
  return RunExport(DeviceIndex, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    uint32_t channels = d.Caps.ImmADCs;
    if (d.Caps.bADCBulk || d.Caps.bADCDIOStream) channels = d.Caps.ADCMUXChannels;
    if (channels == 0) return ERROR_INVALID_ACCESS_TO_LOCATION;
    if (Channel >= channels) return ERROR_INVALID_INDEX;
    // A channel outside the block's scan range stays NaN.
    std::vector<double> volts(channels, UnscannedVolts);
    if (DWORD r = ADC_GetScanV(slot, volts.data())) return r;
    StoreToCaller(pBuf, volts[Channel]);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_GetCalRefV(uint32_t DeviceIndex, uint32_t CalRefSel, double* pRef) {
  auto has = [](const TDeviceData& d) {
    return d.Caps.bADCBulk && d.Caps.ConfigBytes > cbOversample;
  };
  return RunExport(DeviceIndex, has, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    std::vector<uint8_t> saved(d.Caps.ConfigBytes);
    if (DWORD r = ReadConfigBlock(slot, saved)) return r;
    TBlockRestore restore(slot, saved);
    if (CalRefSel > 1) return ERROR_INVALID_INDEX;
    // Channel 0 alone, 256 conversions, in its own range, from the
    // calibration source.
    std::vector<uint8_t> temp(d.Caps.ConfigBytes);
    temp[0] = saved[0];
    temp[cbCalMode] = CalRefMode(CalRefSel, saved[0] & 1);
    temp[cbOversample] = 0xFF;
    WriteConfigBlock(slot, temp);
    std::vector<double> volts(d.Caps.ADCMUXChannels);
    if (DWORD r = ADC_GetScanV(slot, volts.data())) return r;
    StoreToCaller(pRef, volts[0]);
    return ERROR_SUCCESS;
  });
}

}  // namespace api
}  // namespace kelbus
