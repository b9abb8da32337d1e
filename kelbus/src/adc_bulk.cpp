// One-shot bulk acquisition: ADC_BulkAcquire arms the board and starts a
// TADCWorker that reads pipe 0x86 into the caller's buffer; ADC_BulkPoll and
// ADC_BulkAbort watch and stop it. ADC_Start, ADC_Stop and ADC_BulkMode are
// not supported.
#include <algorithm>

#include "adc.h"
#include "api.h"

namespace kelbus {

namespace {

// Each read asks for at least this much: the board ends a transfer early
// when it has no more data.
constexpr uint32_t MinReadSize = 0x100000;
// Sizes from here on would turn negative in the board's sample count.
constexpr uint32_t MaxAcquireSize = 0x80000000;
// wValue of the digital-stream board's frame start, and of the end request.
constexpr uint16_t StartFrames = 3;
constexpr uint16_t EndAcquisition = 0;
constexpr DWORD AbortRetryMS = 10;

bool HasBulkAcquire(const TDeviceData& d) { return d.Caps.bADCBulk || d.Caps.bADCDIOStream; }

}  // namespace

TADCWorker::TADCWorker(uint32_t DI, uint32_t Size, uint8_t* Target, TBCStyle Style,
                       uint32_t BlockSize)
    : DI(DI), BytesLeft(Size), pTar(Target), BCStyle(Style), BlockSize(BlockSize) {}

TADCWorker::~TADCWorker() {
  if (thread_.joinable()) thread_.join();
}

void TADCWorker::Start() { thread_ = std::thread([this] { Execute(); }); }

bool TADCWorker::WaitEnded(DWORD ms) const {
  std::unique_lock lock(endLock_);
  return endChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
}

void TADCWorker::AbortAndJoin() {
  bAbort = true;
  // A read that began just before the first abort is not ended by it:
  // repeat until the thread has seen one.
  do {
    AbortBulkPipe(DI, TargetPipe);
  } while (!WaitEnded(AbortRetryMS));
  thread_.join();
}

void TADCWorker::Execute() {
  DWORD code = Acquire();
  // The outcome is stored before BytesLeft reaches 0, so a poll that sees
  // nothing left also sees a failure.
  exitCode_ = code;
  BytesLeft = 0;
  ReleaseThreadDeviceHandle(DI);
  std::lock_guard lock(endLock_);
  ended_ = true;
  endChanged_.notify_all();
}

DWORD TADCWorker::Acquire() {
  uint32_t left = BytesLeft;
  uint32_t r = std::max(std::min(left, BlockSize), MinReadSize);
  ADBuf.resize(r);
  if (BCStyle == bsADC) {
    // The sample count's high and low 16 bits.
    VendorWriteImpl(DI, ReqAcquire, uint16_t(left >> 17), uint16_t(left >> 1),
                    uint32_t(ArmModeWord.size()), ArmModeWord.data());
  } else {
    VendorWriteImpl(DI, ReqAcquire, StartFrames, 0, 0, nullptr);
  }
  while (left != 0) {
    if (bAbort) return ERROR_OPERATION_ABORTED;
    uint32_t got = 0;
    if (DWORD e = BulkTransfer(DI, TargetPipe, ADBuf.data(), r, got)) return e;
    uint32_t c = std::min(got, left);
    if (!win::CopyToCaller(pTar, ADBuf.data(), c)) return ERROR_NOACCESS;
    pTar += c;
    left -= c;
    BytesLeft = left;
    if (left < r && r != MinReadSize) r = std::max(left, MinReadSize);
  }
  VendorWriteImpl(DI, ReqAcquire, EndAcquisition, 0, 0, nullptr);
  return ERROR_SUCCESS;
}

bool AcquisitionRunning(const TDeviceData& d) {
  return (d.ADC.Acq.ADCWorker && d.ADC.Acq.ADCWorker->BytesLeft != 0) ||
         d.ADC.Acq.ADCContAcqWorker || d.ADC.Acq.ADCContBufWorker;
}

namespace api {

uint32_t ADC_Start(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t ADC_Stop(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t ADC_BulkMode(uint32_t, uint32_t) { return ERROR_NOT_SUPPORTED; }

uint32_t ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize, void* pBuf) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (BufSize >= MaxAcquireSize) return ERROR_INVALID_PARAMETER;
    if (AcquisitionRunning(d)) return ResultBusy;
    // The previous worker has no bytes left; waiting for it keeps its end
    // request from reaching the board after the new arm request.
    d.ADC.Acq.ADCWorker.reset();
    TBCStyle style = d.Caps.bADCDIOStream ? bsDIO : bsADC;
    uint32_t blockSize = d.Caps.StreamingBlockSize;
    if (style == bsDIO && (blockSize & 0x100)) blockSize += 0x100;
    d.ADC.Acq.ADCWorker =
        std::make_shared<TADCWorker>(slot, BufSize, static_cast<uint8_t*>(pBuf), style, blockSize);
    d.ADC.Acq.ADCWorker->Start();
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* BytesLeft) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (!d.ADC.Acq.ADCWorker) return ERROR_FILE_NOT_FOUND;
    uint32_t left = d.ADC.Acq.ADCWorker->BytesLeft;
    if (DWORD code = d.ADC.Acq.ADCWorker->ExitCode()) return code;
    StoreToCaller(BytesLeft, left);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_BulkAbort(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (!d.ADC.Acq.ADCWorker) return ERROR_FILE_NOT_FOUND;
    // A failure, or nothing left to read: the outcome is final, even while
    // the thread still sends its end request.
    uint32_t left = d.ADC.Acq.ADCWorker->BytesLeft;
    DWORD code = d.ADC.Acq.ADCWorker->ExitCode();
    if (code != 0 || left == 0) return code;
    d.ADC.Acq.ADCWorker->bAbort = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace api
}  // namespace kelbus
