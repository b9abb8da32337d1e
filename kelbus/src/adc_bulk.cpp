// One-shot bulk acquisition: ADC_BulkAcquire arms the board and starts a
// TADCWorker that reads pipe 0x86 into the caller's buffer; ADC_BulkPoll and
// ADC_BulkAbort watch and stop it. ADC_Start, ADC_Stop and ADC_BulkMode are
// not supported.
#include <algorithm>

#include "adc.h"
#include "adc_fifo.h"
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

bool HasBulkAcquire(const TDeviceData& d) { return d.Caps.bADCBulk || d.Caps.bADCDIOStream; }

}  // namespace

TADCWorker::TADCWorker(uint32_t DI, uint32_t Size, uint8_t* Target, TBCStyle Style,
                       uint32_t BlockSize)
    : TWorkerThread(DI), BytesLeft(Size), pTar(Target), BCStyle(Style), BlockSize(BlockSize) {}

TADCWorker::~TADCWorker() { Stop(); }

void TADCWorker::Unblock() { AbortBulkPipe(DI, TargetPipe); }

void TADCWorker::Execute() {
  DWORD code = Acquire();
  // The outcome is stored before BytesLeft reaches 0, so a poll that sees
  // nothing left also sees a failure.
  exitCode_ = code;
  BytesLeft = 0;
  SetArmed();
}

void TADCWorker::SetArmed() {
  armed_ = true;
  armed_.notify_all();
}

DWORD TADCWorker::Acquire() {
  uint32_t left = BytesLeft;
  uint32_t r = std::max(std::min(left, BlockSize), MinReadSize);
  ADBuf.resize(r);
  TDeviceData& d = DeviceTable[DI];
  if (DWORD e = BeginFIFORead(DI, d)) return e;
  if (BCStyle == bsADC) {
    // The board counts 16-bit samples: an odd byte count arms one sample
    // more, whose second byte is not kept.
    const uint32_t samples = left / 2 + left % 2;
    VendorWriteImpl(DI, ReqAcquire, uint16_t(samples >> 16), uint16_t(samples),
                    uint32_t(ArmModeWord.size()), ArmModeWord.data());
  } else {
    VendorWriteImpl(DI, ReqAcquire, StartFrames, 0, 0, nullptr);
  }
  SetArmed();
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
  EndFIFORead(d);
  VendorWriteImpl(DI, ReqAcquire, EndAcquisition, 0, 0, nullptr);
  return ERROR_SUCCESS;
}

bool AcquisitionBusy(const TADCState::TAcquisitions& acq) {
  return (acq.ADCWorker && acq.ADCWorker->BytesLeft != 0) || acq.Stream;
}

bool AcquisitionRunning(TDeviceData& d) {
  std::lock_guard lock(d.hWorkerMutex);
  return AcquisitionBusy(d.ADC.Acq);
}

std::shared_ptr<TADCWorker> CurrentADCWorker(TDeviceData& d) {
  return LoadWorkers(d.hWorkerMutex, d.ADC.Acq.ADCWorker);
}

DWORD StartBulkAcquire(uint32_t Slot, TDeviceData& d, uint32_t BufSize, void* pBuf,
                       std::shared_ptr<TADCWorker>& started) {
  if (BufSize >= MaxAcquireSize) return ERROR_INVALID_PARAMETER;
  for (;;) {
    std::shared_ptr<TADCWorker> previous;
    {
      std::lock_guard lock(d.hWorkerMutex);
      if (AcquisitionBusy(d.ADC.Acq)) return ResultBusy;
      previous = d.ADC.Acq.ADCWorker;
      if (!previous || previous->WaitEnded(0)) {
        const TBCStyle style = d.Caps.bADCDIOStream ? bsDIO : bsADC;
        uint32_t blockSize = d.Caps.StreamingBlockSize;
        if (style == bsDIO && (blockSize & 0x100)) blockSize += 0x100;
        started = std::make_shared<TADCWorker>(Slot, BufSize, static_cast<uint8_t*>(pBuf), style,
                                               blockSize);
        d.Workers.Add(started);
        d.ADC.Acq.ADCWorker = started;
        started->Start();
        return ERROR_SUCCESS;
      }
    }
    // The previous worker has no bytes left but may still be sending its end
    // request: waiting keeps that from reaching the board after the new arm
    // request. Not under the lock, which a failing request may need.
    previous->Join();
  }
}

DWORD AcquireInto(uint32_t Slot, TDeviceData& d, std::span<uint8_t> target, DWORD waitMS,
                  const std::function<void()>& armed) {
  std::shared_ptr<TADCWorker> worker;
  if (DWORD r = StartBulkAcquire(Slot, d, uint32_t(target.size()), target.data(), worker))
    return r;
  if (armed) {
    // A pacing clock started before the arm request would pace conversions
    // the board does not keep.
    worker->WaitArmed();
    armed();
  }
  if (!worker->WaitEnded(waitMS)) {
    // The worker writes into `target`: it must be gone before `target` is.
    worker->Stop();
    return ERROR_TIMEOUT;
  }
  // An ended worker has no bytes left: only its code tells the outcome.
  return worker->ExitCode();
}

namespace api {

uint32_t ADC_Start(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t ADC_Stop(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t ADC_BulkMode(uint32_t, uint32_t) { return ERROR_NOT_SUPPORTED; }

uint32_t ADC_BulkAcquire(uint32_t DeviceIndex, uint32_t BufSize, void* pBuf) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    std::shared_ptr<TADCWorker> started;
    return StartBulkAcquire(slot, d, BufSize, pBuf, started);
  });
}

uint32_t ADC_BulkPoll(uint32_t DeviceIndex, uint32_t* BytesLeft) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t, TDeviceData& d) -> DWORD {
    const auto worker = CurrentADCWorker(d);
    if (!worker) return ERROR_FILE_NOT_FOUND;
    uint32_t left = worker->BytesLeft;
    if (DWORD code = worker->ExitCode()) return code;
    StoreToCaller(BytesLeft, left);
    return ERROR_SUCCESS;
  });
}

uint32_t ADC_BulkAbort(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasBulkAcquire, [&](uint32_t, TDeviceData& d) -> DWORD {
    const auto worker = CurrentADCWorker(d);
    if (!worker) return ERROR_FILE_NOT_FOUND;
    // A failure, or nothing left to read: the outcome is final, even while
    // the thread still sends its end request.
    uint32_t left = worker->BytesLeft;
    DWORD code = worker->ExitCode();
    if (code != 0 || left == 0) return code;
    // A read waiting for data that may never come is ended too; a read that
    // begins just after is ended by the next abort.
    worker->Interrupt();
    return ERROR_SUCCESS;
  });
}

}  // namespace api
}  // namespace kelbus
