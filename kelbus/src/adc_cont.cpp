// Continuous acquisition: ADC_BulkContinuousCallbackStart and its clocked
// form start the two threads of adc_cont.h, ADC_BulkContinuousEnd stops them
// and frees the pool, ADC_BulkContinuousDebug counts the pool's buffers.
//
// The stream ends in one way whoever ends it. End, a close, a removal and
// the library's end stop the acquisition thread as any worker is stopped
// (TWorkerThread::Stop): its read in progress is aborted, keeping the bytes
// it had moved, and the thread stops the board and reads the residual,
// which nothing aborts. A failed read ends it from inside (the board is
// stopped, its pipe no longer read), and so does the budget's end (the
// board is stopped and its residual read). Then the acquisition thread
// tells the buffer thread that no more data comes; the buffer thread
// delivers what is published, makes the one end-of-stream call and ends.
// Interrupting the buffer thread therefore interrupts its acquisition
// thread: it ends when that one has.
#include "adc_cont.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "api.h"
#include "counters.h"
#include "cyusb.h"
#include "win/sysinfo.h"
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
constexpr uint64_t MaxPoolBytes = uint64_t{256} << 20;

// The machine's memory does not change while the process runs: asked once,
// not at every buffer the acquisition thread takes.
uint64_t PoolCap() {
  static const uint64_t cap = [] {
    MEMORYSTATUSEX status{.dwLength = sizeof(MEMORYSTATUSEX)};
    const uint64_t memory = GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : UINT64_MAX;
    return std::min(MaxPoolBytes, memory / 4);
  }();
  return cap;
}

// The acquisition memory the process's pools and rings hold together.
constinit std::atomic<uint64_t> budgetUsed{0};

bool HasBulk(const TDeviceData& d) { return d.Caps.bADCBulk; }

// Request 0xBC with 4 bytes of data: count in wValue:wIndex, flags as data.
DWORD SendAcqControl(uint32_t Slot, uint32_t count, uint32_t flags) {
  const std::array<uint8_t, 4> data{uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16),
                                    uint8_t(flags >> 24)};
  return VendorWriteImpl(Slot, ReqAcquire, uint16_t(count >> 16), uint16_t(count),
                         uint32_t(data.size()), data.data());
}

// Takes the slot's continuous acquisition (and its ring) out of the slot.
TContinuous TakeContinuous(TDeviceData& d) {
  auto& acq = d.ADC.Acq;
  auto [worker, buf, ring] =
      TakeWorkers(d.hWorkerMutex, acq.ADCContAcqWorker, acq.ADCContBufWorker, acq.pRingAcqData);
  return {std::move(worker), std::move(buf), std::move(ring)};
}

// Stops a taken acquisition and waits for both threads: the read in
// progress is aborted, the board stopped and the residual data published
// first, then every published buffer is delivered and the end-of-stream
// call made. The ring's readers
// are woken last; the ring goes with the last reference.
void EndContinuous(const TContinuous& c) {
  if (c.Acq) c.Acq->Stop();
  if (c.Buf) {
    c.Buf->NoMoreData();
    c.Buf->Join();
  }
  if (c.Ring) EndRing(*c.Ring);
}

}  // namespace

TMemoryShare::~TMemoryShare() { budgetUsed -= bytes_; }

TMemoryShare::TMemoryShare(TMemoryShare&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

TMemoryShare& TMemoryShare::operator=(TMemoryShare&& other) noexcept {
  if (this != &other) {
    budgetUsed -= bytes_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool TMemoryShare::Grow(uint64_t bytes) {
  uint64_t used = budgetUsed.load();
  do {
    if (bytes > PoolCap() - used) return false;
  } while (!budgetUsed.compare_exchange_weak(used, used + bytes));
  bytes_ += bytes;
  return true;
}

TContBuf::TContBuf(uint32_t size) : ADBuf(std::make_unique_for_overwrite<uint8_t[]>(size)) {}

// ---- Buffer thread and pool -------------------------------------------------

TADCContBufWorker::TADCContBufWorker(uint32_t DI, uint32_t BytesPerBuf, PContCallback Callback,
                                     uint32_t Context)
    : TWorkerThread(DI), BytesPerBuf(BytesPerBuf), Callback(Callback), CallbackContext(Context) {}

TADCContBufWorker::~TADCContBufWorker() {
  if (started_) Stop();
}

DWORD TADCContBufWorker::MakePool(uint32_t count) {
  if (count == 0 && !TMemoryShare{}.Grow(BytesPerBuf)) return ERROR_OUTOFMEMORY;
  if (!share_.Grow(uint64_t{count} * BytesPerBuf)) return ERROR_OUTOFMEMORY;
  try {
    BufBuf.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      BufBuf.push_back(std::make_unique<TContBuf>(BytesPerBuf));
      blanks_.push_back(BufBuf.back().get());
    }
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  return ERROR_SUCCESS;
}

void TADCContBufWorker::Launch(std::weak_ptr<TWorkerThread> partner) {
  partner_ = std::move(partner);
  started_ = true;
  Start();
}

// Its share of the budget is taken. Allocated outside the pool's lock, which
// the buffer thread needs meanwhile; a buffer memory has no room for gives
// its share back only with the pool, which then ends.
TContBuf* TADCContBufWorker::NewBuf() {
  std::unique_ptr<TContBuf> buf;
  try {
    buf = std::make_unique<TContBuf>(BytesPerBuf);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  buf->BufState = bsAccessing;
  buf->bGrew = true;
  buf->Flags = cfPoolGrew;
  std::lock_guard lock(hBufMutex);
  BufBuf.push_back(std::move(buf));
  return BufBuf.back().get();
}

// The most recently returned buffer first: it is the one still in the cache.
TContBuf* TADCContBufWorker::GetBlankBuf(bool wait, const std::atomic<bool>& giveUp) {
  {
    std::unique_lock lock(hBufMutex);
    for (;;) {
      if (!blanks_.empty()) {
        TContBuf* buf = blanks_.back();
        blanks_.pop_back();
        buf->BufState = bsAccessing;
        buf->Flags = buf->bGrew ? cfPoolGrew : 0;
        return buf;
      }
      if (share_.Grow(BytesPerBuf)) break;
      if (!wait || giveUp) return nullptr;
      hBlankChanged.wait(lock);
    }
  }
  return NewBuf();
}

void TADCContBufWorker::WakeBlankWaiter() {
  { std::lock_guard lock(hBufMutex); }
  hBlankChanged.notify_all();
}

void TADCContBufWorker::ReleaseBuf(TContBuf* buf) {
  {
    std::lock_guard lock(hBufMutex);
    buf->BufState = bsBlank;
    blanks_.push_back(buf);
  }
  hBlankChanged.notify_all();
}

void TADCContBufWorker::PutDataBuf(TContBuf* buf) {
  {
    std::lock_guard lock(hBufMutex);
    buf->BufState = bsGotData;
    buf->Index = NextIndexIn++;
    published_.push_back(buf);
  }
  hDataChanged.notify_one();
}

void TADCContBufWorker::NoMoreData() {
  {
    std::lock_guard lock(hBufMutex);
    bKilled = true;
  }
  hDataChanged.notify_one();
}

TDebugStats TADCContBufWorker::GetDebugStats() {
  std::lock_guard lock(hBufMutex);
  auto count = [](size_t n) { return int32_t(std::min<size_t>(n, INT32_MAX)); };
  return {count(blanks_.size()), count(BufBuf.size() - blanks_.size() - published_.size()),
          count(published_.size())};
}

// There is one producer, which publishes in read order: the oldest
// published buffer is always the one whose turn it is.
TContBuf* TADCContBufWorker::GetDataBuf() {
  std::unique_lock lock(hBufMutex);
  hDataChanged.wait(lock, [&] { return !published_.empty() || bKilled; });
  if (published_.empty()) return nullptr;
  TContBuf* buf = published_.front();
  published_.pop_front();
  buf->BufState = bsAccessing;
  ++NextIndexOut;
  return buf;
}

void TADCContBufWorker::Deliver(const uint8_t* data, uint32_t size, uint32_t flags) const {
  try {
    Callback(reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(data)), size, flags,
             CallbackContext);
  } catch (...) {
    // The caller's failure does not stop its stream.
  }
}

void TADCContBufWorker::Execute() {
  for (;;) {
    TContBuf* buf = GetDataBuf();
    if (buf == nullptr) break;
    if (buf->UsedSize != 0 || buf->Flags != 0) Deliver(buf->ADBuf.get(), buf->UsedSize, buf->Flags);
    buf->bGrew = false;
    ReleaseBuf(buf);
  }
  Deliver(nullptr, 0, cfEndOfStream);
  FreePool();
}

// The stream is over and the acquisition thread done with the pool: its
// memory and its share of the budget go now, not with the worker, which its
// slot may keep listed until the slot's next start.
void TADCContBufWorker::FreePool() {
  std::lock_guard lock(hBufMutex);
  blanks_.clear();
  published_.clear();
  BufBuf.clear();
  share_ = TMemoryShare{};
}

void TADCContBufWorker::Unblock() {
  if (auto partner = partner_.lock()) partner->Interrupt();
}

// ---- Acquisition thread -------------------------------------------------------

TADCContAcqWorker::TADCContAcqWorker(uint32_t DI, std::shared_ptr<TADCContBufWorker> BufThread,
                                     TBCStyle Style, bool CounterControl, uint16_t DivisorA,
                                     uint16_t DivisorB)
    : TWorkerThread(DI), BCStyle(Style), bCounterControl(CounterControl), DivisorA(DivisorA),
      DivisorB(DivisorB), MyBufThread(std::move(BufThread)) {}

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
  if (MyBufThread->OnOwnThread()) bEndFromCallback = true;
  MyBufThread->WakeBlankWaiter();
}

void TADCContAcqWorker::LeaveReadLoop() {
  std::lock_guard lock(hLoopMutex);
  bInLoop = false;
}

namespace {

// The acquisition thread keeps pace with the board ahead of the process's
// other threads where the system grants it; where it refuses, the thread
// keeps its priority.
void RaiseOwnPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

}  // namespace

// A stream the pool could not hold (14) stops as an asked end does: the
// board keeps its data meanwhile, so its residual is read once the callback
// returns buffers. A failed read leaves the pipe unread.
void TADCContAcqWorker::Execute() {
  RaiseOwnPriority();
  try {
    SendStart();
    hStartEvent.Set();
    const DWORD e = ReadLoop();
    LeaveReadLoop();
    ioStatus_ = e;
    if (e == ERROR_SUCCESS || e == ERROR_OUTOFMEMORY)
      StopBoard();
    else
      SendStop();
  } catch (...) {
    // Memory ran out building a request.
    ioStatus_ = ERROR_OUTOFMEMORY;
  }
  hStartEvent.Set();
  MyBufThread->NoMoreData();
}

void TADCContAcqWorker::SendStart() {
  if (BCStyle == bsDIO)
    VendorWriteImpl(DI, ReqAcquire, StartFrames, 0, 0, nullptr);
  else if (bCounterControl)
    VendorWriteImpl(DI, ReqCounterStart, DivisorA, DivisorB, 0, nullptr);
  else
    SendAcqControl(DI, 0, StartStreamFlags);
}

void TADCContAcqWorker::SendStop() {
  if (BCStyle == bsDIO)
    VendorWriteImpl(DI, ReqAcquire, StopFrames, 0, 0, nullptr);
  else
    SendAcqControl(DI, 0, StopStreamFlags);
}

DWORD TADCContAcqWorker::ReadLoop() {
  while (!bAbort) {
    uint32_t got = 0;
    const DWORD e = ReadBuffer(MyBufThread->BytesPerBuf, false, got);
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
// they are published like a short read's, ahead of the stream's end. A
// buffer that holds nothing goes back to the pool.
DWORD TADCContAcqWorker::ReadBuffer(uint32_t length, bool residual, uint32_t& got) {
  got = 0;
  TContBuf* buf = MyBufThread->GetBlankBuf(residual, bEndFromCallback);
  if (buf == nullptr) return ERROR_OUTOFMEMORY;
  const DWORD e = BulkTransfer(DI, TargetPipe, buf->ADBuf.get(), length, got);
  buf->UsedSize = got;
  if (buf->UsedSize != 0)
    MyBufThread->PutDataBuf(buf);
  else
    MyBufThread->ReleaseBuf(buf);
  return e;
}

// After the stop the analog board reports the bytes it still holds (low 16
// bits of its answer), which are read as the stream's last buffers: left on
// the board they would open the next acquisition.
void TADCContAcqWorker::StopBoard() {
  SendStop();
  if (BCStyle == bsDIO) {
    api::Kelbus_ClearFIFO(DI, 0);
    return;
  }
  std::array<uint8_t, 4> answer{};
  uint32_t size = uint32_t(answer.size());
  if (DWORD e = VendorReadImpl(DI, ReqAcquire, 0, 0, size, answer.data())) {
    ioStatus_ = e;
    return;
  }
  uint32_t residual = answer[0] | uint32_t(answer[1]) << 8;
  while (residual != 0) {
    uint32_t got = 0;
    if (DWORD e = ReadBuffer(std::min(residual, MyBufThread->BytesPerBuf), true, got)) {
      ioStatus_ = e;
      return;
    }
    // A board that holds less than it said has nothing more to give.
    if (got == 0) return;
    residual -= std::min(got, residual);
  }
}

// ---- Start --------------------------------------------------------------------

TContinuous CurrentContinuous(TDeviceData& d) {
  const auto& acq = d.ADC.Acq;
  auto [worker, buf, ring] =
      LoadWorkers(d.hWorkerMutex, acq.ADCContAcqWorker, acq.ADCContBufWorker, acq.pRingAcqData);
  return {std::move(worker), std::move(buf), std::move(ring)};
}

DWORD StartContinuous(uint32_t Slot, TDeviceData& d, const TContSettings& s) {
  auto buf = std::make_shared<TADCContBufWorker>(Slot, s.BytesPerBuf, s.Callback, s.Context);
  if (DWORD r = buf->MakePool(s.InitialBufs)) return r;
  for (;;) {
    std::shared_ptr<TADCWorker> previous;
    std::shared_ptr<TADCContAcqWorker> started;
    {
      std::lock_guard lock(d.hWorkerMutex);
      auto& acq = d.ADC.Acq;
      if (AcquisitionBusy(acq)) return ResultBusy;
      previous = acq.ADCWorker;
      // A finished one-shot acquisition may still be sending its end
      // request, which must not reach the board after the start.
      if (!previous || previous->WaitEnded(0)) {
        started = std::make_shared<TADCContAcqWorker>(Slot, buf, s.Style, s.bCounterControl,
                                                      s.DivisorA, s.DivisorB);
        // Both run before they are listed, so nobody interrupts a thread
        // that has not started; the acquisition is listed first, so a close
        // stops it before its partner.
        buf->Launch(started);
        started->Launch();
        d.Workers.Add(started);
        d.Workers.Add(buf);
        acq.ADCWorker = nullptr;
        acq.ADCContAcqWorker = started;
        acq.ADCContBufWorker = buf;
        acq.pRingAcqData = s.Ring;
      }
    }
    if (started) {
      started->WaitStarted();
      return ERROR_SUCCESS;
    }
    previous->Join();
  }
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

uint32_t StartCallback(uint32_t DeviceIndex, uint32_t BufSize, uint32_t BaseBufCount,
                       uint32_t Context, PContCallback pCallback, double* Hz) {
  return RunExport(DeviceIndex, HasContinuous, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (DWORD r = CheckPool(d, BufSize, BaseBufCount)) return r;
    if (pCallback == nullptr) return ERROR_INVALID_PARAMETER;
    if (AcquisitionRunning(d)) return ResultBusy;
    TContSettings s{.BytesPerBuf = BufSize,
                    .InitialBufs = BaseBufCount,
                    .Callback = pCallback,
                    .Context = Context,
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
      EndContinuous(TakeContinuous(d));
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
    // The callback runs on the buffer thread, which End waits for: there End
    // is refused before it touches anything, and the stream goes on.
    if (const auto buf = CurrentContinuous(d).Buf; buf && buf->OnOwnThread())
      return ERROR_INTERNAL_ERROR;
    const TContinuous taken = TakeContinuous(d);
    const bool had = taken.Acq || taken.Buf;
    EndContinuous(taken);
    // Once the acquisition has ended, so that a failure of the stop or of
    // the residual's reads, which lost data, is reported too.
    const DWORD status = taken.Acq ? taken.Acq->IOStatus() : ERROR_SUCCESS;
    if (had && pIOStatus != nullptr) StoreToCaller(pIOStatus, status);
    if (DWORD r = ValidateDevice(slot)) return r;
    if (!HasContinuous(d)) return ERROR_INVALID_ACCESS_TO_LOCATION;
    return had ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
  });
}

uint32_t ADC_BulkContinuousDebug(uint32_t DeviceIndex, int32_t* pBlankBufs,
                                 int32_t* pAccessingBufs, int32_t* pGotDataBufs) {
  return RunExport(DeviceIndex, HasBulk, [&](uint32_t, TDeviceData& d) -> DWORD {
    const auto buf = CurrentContinuous(d).Buf;
    if (!buf) return ERROR_HANDLE_EOF;
    const TDebugStats stats = buf->GetDebugStats();
    StoreToCaller(pBlankBufs, stats.Blanks);
    StoreToCaller(pAccessingBufs, stats.Accessings);
    StoreToCaller(pGotDataBufs, stats.GotDatas);
    return ERROR_SUCCESS;
  });
}

}  // namespace kelbus::api
