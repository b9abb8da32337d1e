// Continuous acquisition: ADC_BulkContinuousCallbackStart and its clocked
// form start the two threads of adc_cont.h, ADC_BulkContinuousEnd stops them
// and lets the stream go, ADC_BulkContinuousDebug counts the pool's buffers.
//
// The stream ends in one way whoever ends it. End, a close, a removal and
// the library's end stop the acquisition thread as any worker is stopped
// (TWorkerThread::Stop): its read in progress is aborted, keeping the bytes
// it had moved, and the thread stops the board and reads the residual,
// which nothing aborts; so does the budget's end. A failed read ends it
// from inside: the board is stopped and what it holds cleared, as the
// digital-stream board is at every end, so nothing of the stream opens the
// next acquisition. Then the acquisition thread finishes the pool; the
// buffer thread delivers what is published, makes the one end-of-stream
// call and ends. Interrupting the buffer thread therefore interrupts its
// acquisition thread: it ends when that one has.
#include "adc_cont.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "api.h"
#include "counters.h"
#include "win/threads.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqCounterStart = 0xC5;
// wValue of the digital-stream board's start and stop.
constexpr uint16_t StartFrames = 3;
constexpr uint16_t StopFrames = 0x10;
// Flag words of the 4-byte form of request 0xBC: the board's own.
constexpr uint32_t StartStreamFlags = 0x01000007;
constexpr uint32_t StopStreamFlags = 0x00020002;
constexpr uint32_t BufSizeUnit = 512;
constexpr uint32_t MaxInitialBufs = 0xFFFFFF;
// Method 0 of Kelbus_ClearFIFO: request 0x35.
constexpr uint32_t ClearStreamFIFO = 0;

bool HasBulk(const TDeviceData& d) { return d.Caps.bADCBulk; }

// Request 0xBC with 4 bytes of data: count in wValue:wIndex, flags as data.
DWORD SendAcqControl(uint32_t Slot, uint32_t count, uint32_t flags) {
  const std::array<uint8_t, 4> data{uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16),
                                    uint8_t(flags >> 24)};
  return VendorWriteImpl(Slot, ReqAcquire, uint16_t(count >> 16), uint16_t(count),
                         uint32_t(data.size()), data.data());
}

// The acquisition thread keeps pace with the board ahead of the process's
// other threads where the system grants it; where it refuses, the thread
// keeps its priority.
void RaiseOwnPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

}  // namespace

// ---- Buffer thread ------------------------------------------------------------

TADCContBufWorker::TADCContBufWorker(uint32_t DI, std::shared_ptr<TContPool> pool, TContSink sink)
    : TWorkerThread(DI), pool_(std::move(pool)), sink_(std::move(sink)) {}

TADCContBufWorker::~TADCContBufWorker() {
  if (started_) Stop();
}

void TADCContBufWorker::Launch(std::weak_ptr<TWorkerThread> partner) {
  partner_ = std::move(partner);
  started_ = true;
  Start();
}

void TADCContBufWorker::Execute() {
  while (TContBuf* buf = pool_->NextPublished()) {
    sink_(reinterpret_cast<uint16_t*>(buf->ADBuf.get()), buf->UsedSize, buf->Flags);
    pool_->GiveBack(buf);
  }
  sink_(nullptr, 0, cfEndOfStream);
  pool_->Free();
  sink_ = nullptr;
}

void TADCContBufWorker::Unblock() {
  if (auto partner = partner_.lock()) partner->Interrupt();
}

// ---- Acquisition thread -------------------------------------------------------

TADCContAcqWorker::TADCContAcqWorker(uint32_t DI, std::shared_ptr<TContPool> pool,
                                     std::shared_ptr<TADCContBufWorker> BufThread,
                                     TBCStyle Style, bool CounterControl, uint16_t DivisorA,
                                     uint16_t DivisorB)
    : TWorkerThread(DI), BCStyle(Style), bCounterControl(CounterControl), DivisorA(DivisorA),
      DivisorB(DivisorB), pool_(std::move(pool)), MyBufThread(std::move(BufThread)) {}

TADCContAcqWorker::~TADCContAcqWorker() {
  if (started_) Stop();
}

void TADCContAcqWorker::Launch() {
  started_ = true;
  Start();
}

void TADCContAcqWorker::WaitStarted() { hStartEvent.Wait(INFINITE); }

// Stop repeats it until the thread has ended: an abort that came before the
// read began does not end that read.
void TADCContAcqWorker::Unblock() {
  {
    std::lock_guard lock(hLoopMutex);
    if (bInLoop) AbortBulkPipe(DI, TargetPipe);
  }
  if (MyBufThread->OnOwnThread()) pool_->Halt();
}

void TADCContAcqWorker::LeaveReadLoop() {
  std::lock_guard lock(hLoopMutex);
  bInLoop = false;
}

void TADCContAcqWorker::Record(DWORD e) {
  DWORD none = ERROR_SUCCESS;
  ioStatus_.compare_exchange_strong(none, e);
}

// A stream the pool could not hold (14) stops as an asked end does: the
// board keeps its data meanwhile, so its residual is read once the callback
// gives buffers back.
void TADCContAcqWorker::Execute() {
  RaiseOwnPriority();
  try {
    SendStart();
    hStartEvent.Set();
    const DWORD e = ReadLoop();
    LeaveReadLoop();
    Record(e);
    StopBoard(e == ERROR_SUCCESS || e == ERROR_OUTOFMEMORY);
  } catch (...) {
    // Memory ran out building a request.
    Record(ERROR_OUTOFMEMORY);
  }
  hStartEvent.Set();
  pool_->Finish();
}

void TADCContAcqWorker::SendStart() {
  if (BCStyle == bsDIO)
    VendorWriteImpl(DI, ReqAcquire, StartFrames, 0, 0, nullptr);
  else if (bCounterControl)
    VendorWriteImpl(DI, ReqCounterStart, DivisorA, DivisorB, 0, nullptr);
  else
    SendAcqControl(DI, 0, StartStreamFlags);
}

DWORD TADCContAcqWorker::SendStop() {
  if (BCStyle == bsDIO) return VendorWriteImpl(DI, ReqAcquire, StopFrames, 0, 0, nullptr);
  return SendAcqControl(DI, 0, StopStreamFlags);
}

DWORD TADCContAcqWorker::ReadLoop() {
  while (!bAbort) {
    uint32_t got = 0;
    const DWORD e = ReadBuffer(pool_->BytesPerBuf, false, got);
    if (e == ERROR_SUCCESS) continue;
    // Once the end is asked for, a read it aborted, one that reached its own
    // time-out meanwhile, or a buffer the pool lacked is how the loop ends:
    // the residual read that follows brings the rest.
    if (bAbort && (e == ERROR_OPERATION_ABORTED || e == ERROR_SEM_TIMEOUT ||
                   e == ERROR_OUTOFMEMORY))
      break;
    return e;
  }
  return ERROR_SUCCESS;
}

// A read that failed part way still moved its first bytes off the board:
// they are published like a short read's, ahead of the stream's end.
DWORD TADCContAcqWorker::ReadBuffer(uint32_t length, bool residual, uint32_t& got) {
  got = 0;
  TContBuf* buf = pool_->TakeBlank(residual);
  if (buf == nullptr) return ERROR_OUTOFMEMORY;
  const DWORD e = BulkTransfer(DI, TargetPipe, buf->ADBuf.get(), length, got);
  buf->UsedSize = got;
  pool_->Publish(buf);
  return e;
}

// What the board still holds after the stop would open the next
// acquisition: an analog board's residual is read as the stream's last
// buffers where the stream ended as asked (`drain`); else, and on the
// digital-stream board always, the board's FIFO is cleared.
void TADCContAcqWorker::StopBoard(bool drain) {
  Record(SendStop());
  if (drain && BCStyle == bsADC && ReadResidual()) return;
  Record(api::Kelbus_ClearFIFO(DI, ClearStreamFIFO));
}

// After the stop the analog board reports the bytes it still holds (low 16
// bits of its answer). True once they are all read.
bool TADCContAcqWorker::ReadResidual() {
  std::array<uint8_t, 4> answer{};
  uint32_t size = uint32_t(answer.size());
  if (DWORD e = VendorReadImpl(DI, ReqAcquire, 0, 0, size, answer.data())) {
    Record(e);
    return false;
  }
  uint32_t residual = answer[0] | uint32_t(answer[1]) << 8;
  while (residual != 0) {
    uint32_t got = 0;
    if (DWORD e = ReadBuffer(std::min(residual, pool_->BytesPerBuf), true, got)) {
      Record(e);
      return false;
    }
    // A board that holds less than it said has nothing more to give.
    if (got == 0) return true;
    residual -= std::min(got, residual);
  }
  return true;
}

// ---- The slot's stream --------------------------------------------------------

std::shared_ptr<TContStream> CurrentStream(TDeviceData& d) {
  return LoadWorkers(d.hWorkerMutex, d.ADC.Acq.Stream);
}

namespace {

std::shared_ptr<TContStream> MakeStream(uint32_t Slot, const TContSettings& s) {
  auto stream = std::make_shared<TContStream>();
  stream->Pool = std::make_shared<TContPool>(s.BytesPerBuf);
  stream->Buf = std::make_shared<TADCContBufWorker>(Slot, stream->Pool, s.Sink);
  stream->Acq = std::make_shared<TADCContAcqWorker>(Slot, stream->Pool, stream->Buf, s.Style,
                                                    s.bCounterControl, s.DivisorA, s.DivisorB);
  stream->Ring = s.Ring;
  return stream;
}

// Under the slot's worker lock. Both threads run before they are listed, so
// nobody interrupts a thread that has not started; the acquisition is
// listed first, so a close stops it before its partner.
void Install(TDeviceData& d, const std::shared_ptr<TContStream>& stream) {
  stream->Buf->Launch(stream->Acq);
  stream->Acq->Launch();
  d.Workers.Add(stream->Acq);
  d.Workers.Add(stream->Buf);
  d.ADC.Acq.ADCWorker = nullptr;
  d.ADC.Acq.Stream = stream;
}

// The stream End is to end, marked ending; null when the slot has none, or
// once an End already under way has let it go (a second End waits for
// that). 1359, with nothing done, on the stream's own buffer thread, which
// End would wait for.
DWORD BeginEnd(TDeviceData& d, std::shared_ptr<TContStream>& ending) {
  std::unique_lock lock(d.hWorkerMutex);
  const std::shared_ptr<TContStream> s = d.ADC.Acq.Stream;
  if (!s) return ERROR_SUCCESS;
  if (s->Buf->OnOwnThread()) return ERROR_INTERNAL_ERROR;
  if (s->bEnding) {
    d.ADC.hStreamLeft.wait(lock, [&] { return d.ADC.Acq.Stream != s; });
    return ERROR_SUCCESS;
  }
  s->bEnding = true;
  ending = s;
  return ERROR_SUCCESS;
}

// Stops the acquisition and waits for both threads: the read in progress is
// aborted, the board stopped and the residual data published first, then
// every published buffer is delivered and the end-of-stream call made. The
// ring's readers are woken last. Then the slot is idle.
void EndStream(TDeviceData& d, const std::shared_ptr<TContStream>& s) {
  s->Acq->Stop();
  s->Buf->Join();
  if (s->Ring) EndRing(*s->Ring);
  {
    std::lock_guard lock(d.hWorkerMutex);
    if (d.ADC.Acq.Stream == s) d.ADC.Acq.Stream = nullptr;
  }
  d.ADC.hStreamLeft.notify_all();
}

}  // namespace

DWORD StartContinuous(uint32_t Slot, TDeviceData& d, const TContSettings& s) {
  const std::shared_ptr<TContStream> stream = MakeStream(Slot, s);
  if (DWORD r = stream->Pool->Make(s.InitialBufs)) return r;
  for (;;) {
    std::shared_ptr<TADCWorker> previous;
    {
      std::lock_guard lock(d.hWorkerMutex);
      if (AcquisitionBusy(d.ADC.Acq)) return ResultBusy;
      previous = d.ADC.Acq.ADCWorker;
      // A finished one-shot acquisition may still be sending its end
      // request, which must not reach the board after the start.
      if (!previous || previous->WaitEnded(0)) {
        Install(d, stream);
        previous = nullptr;
      }
    }
    if (!previous) {
      stream->Acq->WaitStarted();
      return ERROR_SUCCESS;
    }
    previous->Join();
  }
}

// The buffer thread is waited for by the close, unless the close runs on it
// (its callback closed the slot): the stream stays then until End. It goes
// after the lock, with its ring's memory.
void ReleaseClosedStream(TDeviceData& d) {
  std::shared_ptr<TContStream> closed;
  std::lock_guard lock(d.hWorkerMutex);
  auto& s = d.ADC.Acq.Stream;
  if (s && !s->bEnding && s->Buf->WaitEnded(0)) closed = std::exchange(s, nullptr);
}

}  // namespace kelbus

namespace kelbus::api {
namespace {

// The buffer size: a whole number of 512-byte blocks, at least the
// board's floor; 0 holds no data. The initial count fits the pool's count.
DWORD CheckPool(const TDeviceData& d, uint32_t BufSize, uint32_t BaseBufCount) {
  if (BufSize == 0 || BufSize % BufSizeUnit != 0 || BufSize < d.Caps.StreamingBlockSizeFloor ||
      BaseBufCount > MaxInitialBufs)
    return ERROR_INVALID_USER_BUFFER;
  return ERROR_SUCCESS;
}

// The clock of a clocked start: the digital-stream board runs at its root
// clock; an analog board is paced by counters 1 and 2 of block 0, whose
// divisors are found before anything starts. A rate that is not a positive
// number has none: 87.
DWORD SetClock(uint32_t slot, const TDeviceData& d, double& hz, TContSettings& s) {
  if (s.Style == bsDIO) {
    hz = d.Caps.RootClock;
    return ERROR_SUCCESS;
  }
  if (!(hz > 0) || !std::isfinite(hz)) return ERROR_INVALID_PARAMETER;
  if (DWORD r = CounterDivisors(hz, s.DivisorA, s.DivisorB, d.Caps.RootClock)) return r;
  s.bCounterControl = true;
  CTR_8254Mode(slot, 0, 1, i8254::cmRateGenerator);
  CTR_8254Mode(slot, 0, 2, i8254::cmSquareWave);
  return ERROR_SUCCESS;
}

// The caller's callback as a stream's sink. The caller's failure does not
// stop its stream.
TContSink CallbackSink(PContCallback callback, uint32_t context) {
  return [callback, context](uint16_t* data, uint32_t size, uint32_t flags) {
    try {
      callback(data, size, flags, context);
    } catch (...) {
    }
  };
}

// Ends the slot's stream for End: 1359 from its own callback, else 38 when
// there was none to end (the stream an End under way ended included). The
// status of the ended stream, once it has ended, goes to `pIOStatus`.
DWORD EndSlotStream(TDeviceData& d, uint32_t* pIOStatus) {
  std::shared_ptr<TContStream> s;
  if (DWORD r = BeginEnd(d, s)) return r;
  if (!s) return ERROR_HANDLE_EOF;
  EndStream(d, s);
  if (pIOStatus != nullptr) StoreToCaller(pIOStatus, s->Acq->IOStatus());
  return ERROR_SUCCESS;
}

uint32_t StartCallback(uint32_t DeviceIndex, uint32_t BufSize, uint32_t BaseBufCount,
                       uint32_t Context, PContCallback pCallback, double* Hz) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = CheckPool(d, BufSize, BaseBufCount)) return r;
    if (pCallback == nullptr) return ERROR_INVALID_PARAMETER;
    if (AcquisitionRunning(d)) return ResultBusy;
    TContSettings s{.BytesPerBuf = BufSize,
                    .InitialBufs = BaseBufCount,
                    .Sink = CallbackSink(pCallback, Context),
                    .Style = d.Caps.bADCDIOStream ? bsDIO : bsADC};
    double hz = 0;
    if (Hz != nullptr) {
      hz = LoadFromCaller(Hz);
      // The rate goes back once the stream runs: a bad pointer fails first.
      win::ProbeCallerWritable(Hz, sizeof *Hz, ERROR_INTERNAL_ERROR);
      if (DWORD r = SetClock(slot, d, hz, s)) return r;
    }
    if (DWORD r = StartContinuous(slot, d, s)) return r;
    if (Hz != nullptr && !win::CopyToCaller(Hz, &hz, sizeof hz)) {
      EndSlotStream(d, nullptr);
      return ERROR_INTERNAL_ERROR;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace

uint32_t ADC_BulkContinuousCallbackStart(uint32_t DeviceIndex, uint32_t BufSize,
                                         uint32_t BaseBufCount, uint32_t Context,
                                         PContCallback pCallback) {
  return StartCallback(DeviceIndex, BufSize, BaseBufCount, Context, pCallback, nullptr);
}

uint32_t ADC_BulkContinuousCallbackStartClocked(uint32_t DeviceIndex, uint32_t BufSize,
                                                uint32_t BaseBufCount, uint32_t Context,
                                                PContCallback pCallback, double* Hz) {
  return StartCallback(DeviceIndex, BufSize, BaseBufCount, Context, pCallback, Hz);
}

// Works on a slot whose board has gone: the acquisition is ended and freed
// first, then the slot's state is reported.
uint32_t ADC_BulkContinuousEnd(uint32_t DeviceIndex, uint32_t* pIOStatus) {
  return Guarded([&]() -> DWORD {
    uint32_t slot = DeviceIndex;
    if (DWORD r = CheckDeviceIndex(slot)) return r;
    TDeviceData& d = DeviceTable[slot];
    const DWORD ended = EndSlotStream(d, pIOStatus);
    if (ended == ERROR_INTERNAL_ERROR) return ended;
    if (DWORD r = ValidateDevice(slot)) return r;
    if (!HasContinuous(d)) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return ended;
  });
}

uint32_t ADC_BulkContinuousDebug(uint32_t DeviceIndex, int32_t* pBlankBufs,
                                 int32_t* pAccessingBufs, int32_t* pGotDataBufs) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t, TDeviceData& d) -> DWORD {
    const auto s = CurrentStream(d);
    if (!s) return ERROR_HANDLE_EOF;
    const TDebugStats stats = s->Pool->Stats();
    StoreToCaller(pBlankBufs, stats.Blanks);
    StoreToCaller(pAccessingBufs, stats.Accessings);
    StoreToCaller(pGotDataBufs, stats.GotDatas);
    return ERROR_SUCCESS;
  });
}

}  // namespace kelbus::api
