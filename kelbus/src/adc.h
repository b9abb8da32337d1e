// Analog input, shared by its families:
//   - the configuration block (ConfigBlock) layout, its scan-limit nibbles,
//     range codes and the counts-to-volts rule (adc_config.cpp);
//   - the one-shot bulk acquisition worker TADCWorker and the busy rule
//     (adc_bulk.cpp);
//   - the scan engine AcquireScan (adc_scan.cpp), which the calibration
//     tables (adc_cal.cpp) also measure with.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device.h"

namespace kelbus {

// ConfigBlock: the board's acquisition settings, read with IN 0xD2 and
// written with OUT 0xBE (wValue 0, wIndex 0, ConfigBytes bytes).
constexpr uint8_t ReqReadConfig = 0xD2;
constexpr uint8_t ReqWriteConfig = 0xBE;
constexpr size_t cbCalMode = 16;
constexpr size_t cbTrigMode = 17;
constexpr size_t cbScanLimits = 18;      // start channel low nibble, end channel low nibble
constexpr size_t cbOversample = 19;
constexpr size_t cbScanLimitsHigh = 20;  // only in blocks of 21 bytes or more
constexpr uint8_t MaxRangeCode = 7;      // above: a differential or undefined bit

// Start-and-clock mode bits of byte 17. Both start-source bits clear: a scan
// starts on the software start request.
constexpr uint8_t tmStartSources = 0x03;
constexpr uint8_t tmScan = 0x04;

// 4: an acquisition already owns the board's engine.
constexpr DWORD ResultBusy = ERROR_TOO_MANY_OPEN_FILES;

// Requests of the analog-input families.
constexpr uint8_t ReqAcquire = 0xBC;   // arm, stream start, end of acquisition
constexpr uint8_t ReqStart = 0xBF;     // OUT: software start; IN: immediate inputs
constexpr uint32_t ADCPipe = 0x86;
// Data of the arm request, a 32-bit little-endian 5: the board's own mode word.
constexpr std::array<uint8_t, 4> ArmModeWord{5, 0, 0, 0};

struct TScanLimits {
  uint32_t start;
  uint32_t end;
};
// `block` is exactly the board's ConfigBytes long: the high nibbles of byte
// 20 take part only in blocks of 21 bytes or more.
TScanLimits DecodeScanLimits(std::span<const uint8_t> block);
void EncodeScanLimits(std::span<uint8_t> block, uint32_t start, uint32_t end);

// Volts of a count, or of a mean of counts, in the range of `rangeCode`.
double CountsToVolts(double counts, uint8_t rangeCode);
// The range code that governs multiplexed channel `channel`. Channels whose
// group lies past the range bytes (128-159 on the 160-channel boards) take
// the last range byte rather than the calibration or scan bytes after it.
uint8_t ChannelRangeCode(std::span<const uint8_t> block, const TDeviceData& d, uint32_t channel);

// Whole-block transfers on a validated slot. A read shorter than the block
// is 38: the block would be half stale.
DWORD ReadConfigBlock(uint32_t Slot, std::span<uint8_t> block);
DWORD WriteConfigBlock(uint32_t Slot, std::span<const uint8_t> block);

// Writes the saved block back when the call ends, whatever happened.
class TBlockRestore {
 public:
  TBlockRestore(uint32_t Slot, std::span<const uint8_t> saved) : slot_(Slot), saved_(saved) {}
  ~TBlockRestore() { WriteConfigBlock(slot_, saved_); }
  TBlockRestore(const TBlockRestore&) = delete;
  TBlockRestore& operator=(const TBlockRestore&) = delete;

 private:
  uint32_t slot_;
  std::span<const uint8_t> saved_;
};

// One-shot bulk acquisition.
enum TBCStyle : uint8_t { bsADC = 0, bsDIO = 1 };

class TADCWorker final : public TWorkerThread {
 public:
  TADCWorker(uint32_t DI, uint32_t Size, uint8_t* Target, TBCStyle Style, uint32_t BlockSize);
  ~TADCWorker() override;  // stops the thread: the caller's buffer outlives it

  // 0 done, 995 aborted, or the failed read's code. Valid once BytesLeft is 0.
  DWORD ExitCode() const { return exitCode_.load(); }
  // Returns once the thread has sent its start request (or has ended).
  void WaitArmed() const { armed_.wait(false); }

  const uint32_t TargetPipe = ADCPipe;
  std::atomic<uint32_t> BytesLeft;

 private:
  void Execute() override;
  // Ends a read blocked on a board that sends nothing.
  void Unblock() override;
  DWORD Acquire();

  uint8_t* pTar;
  const TBCStyle BCStyle;
  const uint32_t BlockSize;
  std::vector<uint8_t> ADBuf;
  std::atomic<DWORD> exitCode_{0};
  std::atomic<bool> armed_{false};
  void SetArmed();
};

// A one-shot acquisition with bytes left, or a continuous or ring
// acquisition, owns the board's acquisition engine.
bool AcquisitionRunning(TDeviceData& d);
// The same, under the slot's hWorkerMutex.
bool AcquisitionBusy(const TADCState::TAcquisitions& acq);
// The slot's one-shot worker, or null.
std::shared_ptr<TADCWorker> CurrentADCWorker(TDeviceData& d);
// ADC_BulkAcquire on a validated slot, handing back the worker it started.
DWORD StartBulkAcquire(uint32_t Slot, TDeviceData& d, uint32_t BufSize, void* pBuf,
                       std::shared_ptr<TADCWorker>& started);
// A one-shot acquisition into `target`, waited for at most `waitMS`: 0, the
// worker's failure, or 1460 once the worker that had not ended is stopped,
// so `target` may go when this returns. `armed` runs on the caller's thread
// once the board is armed, to start what paces the acquisition.
DWORD AcquireInto(uint32_t Slot, TDeviceData& d, std::span<uint8_t> target, DWORD waitMS,
                  const std::function<void()>& armed = {});

// Scans. The block buffer holds the largest block (21 bytes) and byte 21.
using TScanBlock = std::array<uint8_t, 22>;

// The mean of conversions `first` (lowered to `os` when above) to `os` of
// the k-th channel of a scan of `os` + 1 conversions a channel.
double MeanCount(std::span<const uint16_t> samples, uint8_t os, uint32_t k, uint8_t first);

// Stores the values of channels start, start + 1, ... into the caller's
// array, which is addressed by channel number; the other elements stay
// untouched. A fault on the caller's array is 1359.
template <class T>
void StoreChannels(T* pBuf, uint32_t start, std::span<const T> values) {
  auto* dst = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(pBuf) + start * sizeof(T));
  win::WriteToCaller(dst, values.data(), values.size_bytes(), ERROR_INTERNAL_ERROR);
}

// Reads one scan: every channel from start to end, oversample + 1
// conversions each, in `samples`; `block` as the scan left it. A time-out
// above 0 lets the board's own start source start the scan and fires the
// software start when it has not come in time (then 1460).
DWORD AcquireScan(uint32_t& DeviceIndex, TScanBlock& block, std::vector<uint16_t>& samples,
                  uint8_t& start, uint8_t& end, int32_t timeoutMS);

// The tables of a calibration table file (adc_cal.cpp), read whole before
// anything is written: the file may also be the one the tables are saved
// to. One table when the file holds at least one and less than two, else
// two; bytes past two tables are never read. 38 for a file shorter than a
// table.
DWORD ReadTableFile(const std::string& path, std::vector<std::vector<uint16_t>>& tables);

}  // namespace kelbus
