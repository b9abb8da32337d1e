// Analog-output waveform streams, in the one style a board has:
//   FIFO         sample words in 8192-byte blocks to bulk pipe 2, sent by the
//                stream's TDACWorker from a queue; a divisor of 12 MHz paces
//                them (request 0xB2)
//   slow wave    sample words to bulk pipe 6, paced by the 12 MHz divisor of
//                request 0x3C
//   digital      the words go through the board's clocked digital stream,
//   stream       paced by its programmable oscillator (request 0xBD)
// and DACOutputProcess, which plays one buffer in any style and leaves no
// stream open.
//
// A FIFO stream word holds the output code in bits 0-11; bit 13 marks the
// last channel of a point, bit 14 the last word of a frame, bit 15 the end
// of the stream. DACOutputFrame marks the words, DACOutputFrameRaw does not.
//
// A FIFO close drains the stream: the worker sends every queued block and
// the end mark, then stops by itself. Only a board that stops taking data
// makes the close end the worker early. The stream's owner (open, close, the
// slot's end) joins the worker before it frees the queue's semaphore.
// A block the board did not take whole is lost, and so is every block after
// it in a stream that then plays with a hole: the worker stops there, and
// the next frame and the close return the block's failure (the transfer's
// error, 38 for a block taken short, 995 for a worker ended early).
#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "api.h"
#include "clocks.h"
#include "dac.h"
#include "device.h"
#include "dio.h"
#include "win/sync.h"

namespace kelbus {
namespace {

constexpr uint8_t ReqFifoControl = 0xB0;
constexpr uint16_t FifoPrepare = 0x80;
constexpr uint16_t FifoStart = 1;
constexpr uint16_t FifoInterlockOn = 0x20;
constexpr uint16_t FifoInterlockOff = 0;
constexpr uint8_t ReqFifoArm = 0xB1;
constexpr uint8_t ReqFifoDivisor = 0xB2;
constexpr uint8_t ReqSlowWaveBegin = 0xC7;
constexpr uint32_t FifoPipe = 0x02;
constexpr uint32_t SlowWavePipe = 0x06;

constexpr double FifoRootHz = 12000000.0;
constexpr size_t BlockBytes = 8192;
constexpr uint32_t MaxFramePoints = 6400;
constexpr size_t MaxQueuedBlocks = 32;
constexpr LONG MaxQueueCount = 65535;
// The worker starts the output itself once this much has gone to the board.
constexpr uint32_t AutoStartBytes = 0x28000;
constexpr uint32_t MaxOneShotSamples = 131071;
constexpr uint32_t OneShotPieceWords = 15872;
constexpr uint32_t MaxFifoOutputs = 8;
constexpr uint32_t MaxDIOStreamOutputs = 1;

constexpr uint16_t CodeBits = 0x0FFF;
constexpr uint16_t LastChannelOfPoint = 1 << 13;
constexpr uint16_t LastWordOfFrame = 1 << 14;
constexpr char EndOfStreamHighByte = static_cast<char>(0x80);

// A draining close waits this long beyond the time the board needs to play
// two blocks at its clock for the next block to go out; a board that takes
// none by then has stopped taking data.
constexpr double DrainGraceMS = 3000.0;
constexpr double BlockWords = BlockBytes / 2;

enum class TStyle { None, DIOStream, SlowWave, Fifo };

TStyle Style(const TDeviceData& d) {
  if (d.Caps.bDACDIOStream) return TStyle::DIOStream;
  if (d.Caps.bDACSlowWaveStream) return TStyle::SlowWave;
  if (d.Caps.bDACStream) return TStyle::Fifo;
  return TStyle::None;
}

bool HasStyle(const TDeviceData& d) { return Style(d) != TStyle::None; }
bool HasFifo(const TDeviceData& d) { return d.Caps.bDACStream; }
bool Busy(const TDACState& s) { return s.bDACOpen || s.bDACClosing; }

int32_t OutputsUsed(TDACState& s) { return std::atomic_ref<int32_t>(s.DACsUsed); }

// More words than one transfer's byte count can hold.
bool TooManyWords(uint64_t words) { return words > UINT32_MAX / 2; }

uint64_t FrameWords(uint32_t points, int32_t perPoint) {
  return uint64_t{points} * static_cast<uint32_t>(std::max(perPoint, 0));
}

DWORD Send(uint32_t slot, uint8_t request, uint16_t value, uint16_t index = 0) {
  return VendorWriteImpl(slot, request, value, index, 0, nullptr);
}

// ---- Clocks ----------------------------------------------------------------

// The FIFO divisor of a rate, checked before anything is sent: 87 for a
// rate whose divisor falls outside 1 to 65,535 (below about 183.107 Hz, at
// 24 MHz or more, 0, negative, not a number).
DWORD FifoDivisor(double clock, uint16_t& divisor) {
  const double d = std::nearbyint(FifoRootHz / clock);
  if (!(d >= 1.0 && d <= 65535.0)) return ERROR_INVALID_PARAMETER;
  divisor = static_cast<uint16_t>(d);
  return ERROR_SUCCESS;
}

// The divisor takes effect with 0xB2; the achieved rate goes back first.
DWORD SetFifoClock(uint32_t slot, TDACState& s, uint16_t divisor, double* Clock) {
  std::atomic_ref<uint16_t>(s.CtrDivisor) = divisor;
  StoreToCaller(Clock, FifoRootHz / divisor);
  return Send(slot, ReqFifoDivisor, 0, divisor);
}

// The oscillator's code of the caller's rate, with the rate it reaches
// written back. The pointer is proved writable before anything is sent, so
// a stream is never left open by a fault on it.
uint16_t DIOStreamClockCode(double* Clock) {
  win::ProbeCallerWritable(Clock, sizeof *Clock, ERROR_INTERNAL_ERROR);
  double clock = LoadFromCaller(Clock);
  const uint16_t code = OscillatorClockCode(clock);
  StoreToCaller(Clock, clock);
  return code;
}

// The 0x3C request's result; the rate goes back whatever it is.
DWORD SetSlowWaveRate(uint32_t slot, double* Clock) {
  double clock = LoadFromCaller(Clock);
  win::ProbeCallerWritable(Clock, sizeof *Clock, ERROR_INTERNAL_ERROR);
  const DWORD r = SetSlowWaveClock(slot, clock);
  StoreToCaller(Clock, clock);
  return r;
}

// ---- Sending words -----------------------------------------------------------

// Sends `words` words from the caller's memory with `send`, which moves what
// it can and reports the bytes moved; the rest goes again. A transfer that
// moves no whole word, or an odd byte count, would send the rest misaligned
// or forever: 38.
template <class SendWords>
DWORD SendAll(const uint16_t* at, uint64_t words, SendWords send) {
  while (words > 0) {
    uint32_t moved = 0;
    if (DWORD r = send(at, words, moved)) return r;
    if (moved < 2 || moved % 2 != 0) return ERROR_HANDLE_EOF;
    const uint64_t sent = std::min<uint64_t>(moved / 2, words);
    at += sent;
    words -= sent;
  }
  return ERROR_SUCCESS;
}

// A frame of the slow-wave stream, while it is open: a close ends it at
// its next transfer, or with the transfer in progress (995). Frames, and
// closes that wait for them, are waits of the caller's thread, so the
// slot's close and the library's end wait until they have left.
DWORD SendSlowWave(uint32_t slot, TDeviceData& d, uint64_t words, const uint16_t* samples) {
  if (TooManyWords(words)) return ERROR_OUTOFMEMORY;
  return d.Waits.Run([&]() -> DWORD {
    const TStreamGate::TFrame frame(d.DAC.SlowWaveFrames);
    if (!frame) return ERROR_FILE_NOT_FOUND;
    return SendAll(samples, words, [&](const uint16_t* at, uint64_t left, uint32_t& moved) {
      if (!frame.Live()) return ERROR_OPERATION_ABORTED;
      return CallerBulkTransfer(slot, SlowWavePipe, const_cast<uint16_t*>(at),
                                static_cast<uint32_t>(2 * left), moved);
    });
  });
}

// A frame through digital stream `stream`, while that stream is open: one
// closed under it ends (995), and none reaches a stream opened later. The
// caller's words are proved readable first: a fault on them is no failure
// of the stream.
DWORD SendDIOStream(uint32_t slot, TDeviceData& d, uint64_t stream, uint64_t words,
                    const uint16_t* samples) {
  if (words == 0) return ERROR_INVALID_PARAMETER;
  win::ProbeCallerReadable(samples, 2 * words);
  return d.Waits.Run([&]() -> DWORD {
    const TStreamGate::TFrame frame(d.DIO.DIOStream, stream);
    if (!frame) return ERROR_FILE_NOT_FOUND;
    return SendAll(samples, words, [&](const uint16_t* at, uint64_t left, uint32_t& moved) {
      return SendDIOFrame(slot, d, frame, static_cast<uint32_t>(left),
                          const_cast<uint16_t*>(at), moved);
    });
  });
}

}  // namespace

// ---- The FIFO worker -----------------------------------------------------------

class TDACWorker final : public TWorkerThread {
 public:
  TDACWorker(uint32_t DI, std::shared_ptr<win::Semaphore> Sem)
      : TWorkerThread(DI), Sem(std::move(Sem)) {}
  ~TDACWorker() override { Stop(); }

  // Blocks sent so far: a draining close watches it.
  std::atomic<uint64_t> BlocksSent{0};
  // The first block lost, 0 while none was: final once the worker ended.
  std::atomic<DWORD> Failure{0};

 protected:
  void Execute() override;
  void Unblock() override {
    Sem->Release();
    AbortBulkPipe(DI, FifoPipe);
  }

 private:
  void Feed();
  // The oldest queued block, or none when the queue is empty.
  std::optional<std::string> TakeBlock();
  // 0 once the board took the whole block.
  DWORD SendBlock(std::string& block);
  void Fail(DWORD code) {
    DWORD none = ERROR_SUCCESS;
    Failure.compare_exchange_strong(none, code);
  }

  const std::shared_ptr<win::Semaphore> Sem;
};

namespace {

// Sends the start once: 183 when the output has been started already.
DWORD StartOutput(uint32_t slot, TDACState& s) {
  if (s.bDACStarted.exchange(true)) return ERROR_ALREADY_EXISTS;
  const DWORD r = Send(slot, ReqFifoControl, FifoStart);
  if (r != ERROR_SUCCESS) s.bDACStarted = false;
  return r;
}

}  // namespace

void TDACWorker::Execute() {
  try {
    Feed();
  } catch (...) {
    Fail(ERROR_INTERNAL_ERROR);
  }
}

// A worker stopped by its owner leaves blocks unsent, or a block cut short.
void TDACWorker::Feed() {
  TDACState& s = DeviceTable[DI].DAC;
  uint32_t countdown = AutoStartBytes;
  for (;;) {
    if (bAbort) return Fail(ERROR_OPERATION_ABORTED);
    Sem->Wait(INFINITE);
    if (bAbort) return Fail(ERROR_OPERATION_ABORTED);
    std::optional<std::string> block = TakeBlock();
    if (!block) {
      if (s.bDACClosing) return;
      continue;
    }
    if (DWORD r = SendBlock(*block)) return Fail(r);
    ++BlocksSent;
    if (countdown == 0) continue;
    countdown = block->size() >= countdown ? 0 : countdown - static_cast<uint32_t>(block->size());
    // Also while a close drains the stream: the output must play its end.
    if (countdown == 0) StartOutput(DI, s);
  }
}

DWORD TDACWorker::SendBlock(std::string& block) {
  const auto size = static_cast<uint32_t>(block.size());
  uint32_t moved = 0;
  const DWORD r = BulkTransfer(DI, FifoPipe, block.data(), size, moved);
  return r == ERROR_SUCCESS && moved < size ? ERROR_HANDLE_EOF : r;
}

std::optional<std::string> TDACWorker::TakeBlock() {
  TDACState& s = DeviceTable[DI].DAC;
  std::lock_guard lock(s.hDACDataMutex);
  if (s.DACData.empty()) return std::nullopt;
  std::string block = std::move(s.DACData.front());
  s.DACData.erase(s.DACData.begin());
  return block;
}

namespace {

// ---- FIFO stream owner -------------------------------------------------------

std::shared_ptr<TDACWorker> CurrentWorker(TDeviceData& d) {
  return LoadWorkers(d.hWorkerMutex, d.DAC.WorkerThread);
}

// Under hDACOwnerMutex: ends an earlier stream's worker (stopped by a
// removal or a reload, or left by a close) and joins it, then frees what the
// stream held: queue, pending tail, semaphore, flags.
void RetireFifoStream(TDeviceData& d) {
  TakeAndStopWorker(d.hWorkerMutex, d.DAC.WorkerThread);
  TDACState& s = d.DAC;
  {
    std::lock_guard lock(s.hDACDataMutex);
    s.DACData.clear();
    s.PendingDACData.clear();
    s.hDACDataSem.reset();
  }
  s.bDACClosing = false;
  s.bDACStarted = false;
}

DWORD OpenFifo(uint32_t slot, TDeviceData& d, double* Clock) {
  uint16_t divisor = 0;
  if (DWORD r = FifoDivisor(LoadFromCaller(Clock), divisor)) return r;
  RetireFifoStream(d);
  if (DWORD r = Send(slot, ReqFifoControl, FifoPrepare)) return r;
  if (DWORD r = Send(slot, ReqFifoArm, 0)) return r;
  if (DWORD r = SetFifoClock(slot, d.DAC, divisor, Clock)) return r;
  auto sem = std::make_shared<win::Semaphore>(0, MaxQueueCount);
  {
    std::lock_guard lock(d.DAC.hDACDataMutex);
    d.DAC.hDACDataSem = sem;
  }
  auto worker = std::make_shared<TDACWorker>(slot, sem);
  {
    std::lock_guard lock(d.hWorkerMutex);
    d.Workers.Add(worker);
    d.DAC.WorkerThread = worker;
    worker->Start();
  }
  d.DAC.bDACOpen = true;
  return ERROR_SUCCESS;
}

// Under hDACDataMutex: appends whole blocks of the pending tail and `bytes`
// to the queue and keeps the rest as the new tail.
void QueueBytes(TDACState& s, std::string_view bytes) {
  std::string& tail = s.PendingDACData;
  tail.append(bytes);
  const size_t whole = tail.size() / BlockBytes;
  for (size_t i = 0; i < whole; ++i) s.DACData.push_back(tail.substr(i * BlockBytes, BlockBytes));
  tail.erase(0, whole * BlockBytes);
  if (whole != 0) s.hDACDataSem->Release(static_cast<LONG>(whole));
}

void MarkFrame(std::span<uint16_t> words, int32_t perPoint) {
  int32_t count = 0;
  for (uint16_t& w : words) {
    w &= CodeBits;
    if (++count == perPoint) {
      w |= LastChannelOfPoint;
      count = 0;
    }
  }
  if (!words.empty()) words.back() |= LastWordOfFrame;
}

// The first block the stream lost, or 0.
DWORD StreamFailure(TDeviceData& d) {
  const std::shared_ptr<TDACWorker> worker = CurrentWorker(d);
  return worker ? worker->Failure.load() : ERROR_SUCCESS;
}

DWORD QueueFrame(TDeviceData& d, uint32_t points, const uint16_t* samples, bool mark) {
  TDACState& s = d.DAC;
  if (!s.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (DWORD r = StreamFailure(d)) return r;
  if (points == 0) return ERROR_INVALID_PARAMETER;
  if (points > MaxFramePoints) return ERROR_OUTOFMEMORY;
  const int32_t perPoint = OutputsUsed(s);
  std::vector<uint16_t> words(FrameWords(points, perPoint));
  win::ReadFromCaller(words.data(), samples, 2 * words.size());
  if (mark) MarkFrame(words, perPoint);
  std::lock_guard lock(s.hDACDataMutex);
  // Checked again under the lock: a close that came first has queued the end.
  if (!s.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (s.DACData.size() > MaxQueuedBlocks) return ERROR_NOT_READY;
  QueueBytes(s, {reinterpret_cast<const char*>(words.data()), 2 * words.size()});
  return ERROR_SUCCESS;
}

// Under hDACDataMutex: queues what the close sends last, and answers how
// many times to wake the worker (once more than blocks queued here, so it
// finds the queue empty and stops).
LONG QueueFinalBlock(TDACState& s, bool endMark) {
  std::string& tail = s.PendingDACData;
  if (!endMark) {
    if (tail.empty()) return 1;
    s.DACData.push_back(std::move(tail));
    return 2;
  }
  if (!s.DACData.empty() && tail.empty()) {
    // An empty final block could carry no mark.
    if (!s.DACData.back().empty()) s.DACData.back().back() |= EndOfStreamHighByte;
    return 1;
  }
  if (!tail.empty()) tail.back() |= EndOfStreamHighByte;
  s.DACData.push_back(std::move(tail));
  return 2;
}

// Lets the worker send what is queued and stop. A board that takes no block
// for two blocks' playing time and DrainGraceMS has stopped taking data: the
// owner then ends the worker's transfer.
void Drain(TDeviceData& d, const TDACWorker& worker) {
  const double divisor = std::atomic_ref<uint16_t>(d.DAC.CtrDivisor);
  const auto patience =
      static_cast<DWORD>(DrainGraceMS + 2 * 1000.0 * BlockWords * divisor / FifoRootHz);
  uint64_t sent = worker.BlocksSent;
  while (!worker.WaitEnded(patience)) {
    const uint64_t now = worker.BlocksSent;
    if (now == sent) break;
    sent = now;
  }
}

DWORD CloseFifo(TDeviceData& d, bool endMark) {
  TDACState& s = d.DAC;
  {
    std::lock_guard lock(s.hDACDataMutex);
    s.bDACOpen = false;
    const LONG wakeups = QueueFinalBlock(s, endMark);
    s.PendingDACData.clear();
    s.bDACClosing = true;
    if (s.hDACDataSem) s.hDACDataSem->Release(wakeups);
  }
  const std::shared_ptr<TDACWorker> worker = CurrentWorker(d);
  if (worker) Drain(d, *worker);
  RetireFifoStream(d);
  return worker ? worker->Failure.load() : ERROR_SUCCESS;
}

// ---- Opening and closing in every style ---------------------------------------

DWORD OpenThroughDIOStream(uint32_t slot, TDeviceData& d, double* Clock) {
  if (d.DIO.DIOStream.OpenStream() != 0) return ERROR_TOO_MANY_OPEN_FILES;
  const uint16_t code = DIOStreamClockCode(Clock);
  uint64_t stream = 0;
  if (DWORD r = OpenDIOStream(slot, d, false, stream)) return r;
  if (DWORD r = SendWriteClock(slot, code)) {
    CloseDIOStream(slot, d, stream);
    return r;
  }
  d.DAC.nDIOStream = stream;
  d.DAC.bDACOpen = true;
  return ERROR_SUCCESS;
}

// Ends the frames of a slow-wave stream that was closed, or that a removal
// or a refill of the slot ended without a close (995 on their transfers),
// and waits for them.
void CloseSlowWave(uint32_t slot, TDeviceData& d) {
  d.DAC.bDACOpen = false;
  d.Waits.Run([&] {
    d.DAC.SlowWaveFrames.Close([&] { AbortBulkPipe(slot, SlowWavePipe); });
    return ERROR_SUCCESS;
  });
}

DWORD OpenSlowWave(uint32_t slot, TDeviceData& d, double* Clock) {
  CloseSlowWave(slot, d);
  TStreamGate::TOpening opening(d.DAC.SlowWaveFrames);
  if (DWORD r = Send(slot, ReqSlowWaveBegin, 1)) return r;
  if (DWORD r = SetSlowWaveRate(slot, Clock)) return r;
  opening.Opened();
  d.DAC.bDACOpen = true;
  return ERROR_SUCCESS;
}

// Under hDACOwnerMutex.
DWORD OpenStream(uint32_t slot, TDeviceData& d, double* Clock) {
  if (Busy(d.DAC)) return ERROR_TOO_MANY_OPEN_FILES;
  switch (Style(d)) {
    case TStyle::DIOStream:
      return OpenThroughDIOStream(slot, d, Clock);
    case TStyle::SlowWave:
      return OpenSlowWave(slot, d, Clock);
    case TStyle::Fifo:
      return OpenFifo(slot, d, Clock);
    case TStyle::None:
      break;
  }
  return ERROR_INVALID_ACCESS_TO_LOCATION;
}

// Under hDACOwnerMutex. The digital stream's close may fail because the
// stream has ended already (DIO_StreamClose); the analog stream ends with it
// all the same, or it would stay open for good. A close waits for the
// frames in progress to stop.
DWORD CloseStream(uint32_t slot, TDeviceData& d, bool endMark) {
  if (!d.DAC.bDACOpen) return ERROR_FILE_NOT_FOUND;
  switch (Style(d)) {
    case TStyle::DIOStream: {
      const DWORD r = CloseDIOStream(slot, d, d.DAC.nDIOStream);
      d.DAC.bDACOpen = false;
      return r;
    }
    case TStyle::SlowWave:
      CloseSlowWave(slot, d);
      return ERROR_SUCCESS;
    case TStyle::Fifo:
      return CloseFifo(d, endMark);
    case TStyle::None:
      break;
  }
  return ERROR_INVALID_ACCESS_TO_LOCATION;
}

// A failed frame ends the analog stream and its digital stream, unless a
// close or another open came first.
void EndFailedDIOStream(uint32_t slot, TDeviceData& d, uint64_t stream) {
  AsDACOwner(d, [&] {
    if (d.DAC.bDACOpen && d.DAC.nDIOStream == stream) {
      CloseDIOStream(slot, d, stream);
      d.DAC.bDACOpen = false;
    }
    return ERROR_SUCCESS;
  });
}

DWORD FrameRaw(uint32_t slot, TDeviceData& d, uint32_t points, const uint16_t* samples) {
  TDACState& s = d.DAC;
  if (!s.bDACOpen) return ERROR_FILE_NOT_FOUND;
  if (points == 0) return ERROR_INVALID_PARAMETER;
  switch (Style(d)) {
    case TStyle::DIOStream: {
      // With no count set the board plays its one output: a word a point.
      const uint64_t words = OutputsUsed(s) == 0 ? points : FrameWords(points, OutputsUsed(s));
      if (TooManyWords(words)) return ERROR_OUTOFMEMORY;
      const uint64_t stream = s.nDIOStream;
      const DWORD r = SendDIOStream(slot, d, stream, words, samples);
      if (r != ERROR_SUCCESS) EndFailedDIOStream(slot, d, stream);
      return r;
    }
    case TStyle::SlowWave:
      return SendSlowWave(slot, d, FrameWords(points, OutputsUsed(s)), samples);
    case TStyle::Fifo:
      return QueueFrame(d, points, samples, false);
    case TStyle::None:
      break;
  }
  return ERROR_INVALID_ACCESS_TO_LOCATION;
}

// ---- One-shot output -----------------------------------------------------------

DWORD ProcessDIOStream(uint32_t slot, TDeviceData& d, double* Clock, uint32_t count,
                       const uint16_t* samples) {
  if (d.DIO.DIOStream.OpenStream() != 0) return ERROR_TOO_MANY_OPEN_FILES;
  if (TooManyWords(count)) return ERROR_OUTOFMEMORY;
  const uint16_t code = DIOStreamClockCode(Clock);
  win::ProbeCallerReadable(samples, size_t{count} * 2);
  return DACDigitalStreamOneShot(slot, code, samples, count);
}

// The words go as they are, one output a point.
DWORD ProcessSlowWave(uint32_t slot, TDeviceData& d, double* Clock, uint32_t count,
                      const uint16_t* samples) {
  if (DWORD r = OpenSlowWave(slot, d, Clock)) return r;
  const DWORD frame =
      count == 0 ? ERROR_INVALID_PARAMETER : SendSlowWave(slot, d, count, samples);
  CloseSlowWave(slot, d);
  return frame;
}

// One transfer of a one-shot piece; a piece the board takes short is 38.
DWORD SendPiece(uint32_t slot, const uint16_t* at, uint32_t words) {
  uint32_t moved = 0;
  if (DWORD r = CallerBulkTransfer(slot, FifoPipe, const_cast<uint16_t*>(at), 2 * words, moved))
    return r;
  return moved == 2 * words ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

DWORD ProcessFifo(uint32_t slot, TDeviceData& d, double* Clock, uint32_t count,
                  const uint16_t* samples) {
  if (count > MaxOneShotSamples) return ERROR_OUTOFMEMORY;
  uint16_t divisor = 0;
  if (DWORD r = FifoDivisor(LoadFromCaller(Clock), divisor)) return r;
  if (DWORD r = Send(slot, ReqFifoControl, FifoPrepare)) return r;
  if (DWORD r = Send(slot, ReqFifoArm, 0)) return r;
  if (DWORD r = SetFifoClock(slot, d.DAC, divisor, Clock)) return r;
  for (; count > OneShotPieceWords; count -= OneShotPieceWords, samples += OneShotPieceWords)
    if (DWORD r = SendPiece(slot, samples, OneShotPieceWords)) return r;
  if (DWORD r = SendPiece(slot, samples, count)) return r;
  return Send(slot, ReqFifoControl, FifoStart);
}

}  // namespace

DWORD DACDigitalStreamOneShot(uint32_t Slot, uint16_t Code, const uint16_t* pWords,
                              uint64_t Count) {
  TDeviceData& d = DeviceTable[Slot];
  uint64_t stream = 0;
  if (DWORD r = OpenDIOStream(Slot, d, false, stream)) return r;
  DWORD r = SendWriteClock(Slot, Code);
  if (r == ERROR_SUCCESS) r = SendDIOStream(Slot, d, stream, Count, pWords);
  const DWORD closed = CloseDIOStream(Slot, d, stream);
  return r != ERROR_SUCCESS ? r : closed;
}

namespace api {

uint32_t DACOutputOpen(uint32_t DeviceIndex, double* ClockHz) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return AsDACOwner(d, [&] { return OpenStream(slot, d, ClockHz); });
  });
}

// A FIFO close waits while the worker drains the stream: a wait of the
// caller's thread, which the slot's close and the library's end let return
// before they go on.
uint32_t DACOutputClose(uint32_t DeviceIndex, uint32_t) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return d.Waits.Run([&] { return AsDACOwner(d, [&] { return CloseStream(slot, d, true); }); });
  });
}

uint32_t DACOutputCloseNoEnd(uint32_t DeviceIndex, uint32_t) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return d.Waits.Run([&] { return AsDACOwner(d, [&] { return CloseStream(slot, d, false); }); });
  });
}

uint32_t DACOutputSetCount(uint32_t DeviceIndex, uint32_t NewCount) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t, TDeviceData& d) -> DWORD {
    if (!d.DAC.bDACOpen) return ERROR_FILE_NOT_FOUND;
    if (NewCount == 0) return ERROR_INVALID_PARAMETER;
    const TStyle style = Style(d);
    const uint32_t most = style == TStyle::DIOStream  ? MaxDIOStreamOutputs
                          : style == TStyle::SlowWave ? d.Caps.ImmDACs
                                                      : MaxFifoOutputs;
    if (NewCount > most) return ERROR_OUTOFMEMORY;
    std::atomic_ref<int32_t>(d.DAC.DACsUsed) = static_cast<int32_t>(NewCount);
    return ERROR_SUCCESS;
  });
}

uint32_t DACOutputFrame(uint32_t DeviceIndex, uint32_t FramePoints, uint16_t* FrameData) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (Style(d) != TStyle::Fifo) return FrameRaw(slot, d, FramePoints, FrameData);
    return QueueFrame(d, FramePoints, FrameData, true);
  });
}

uint32_t DACOutputFrameRaw(uint32_t DeviceIndex, uint32_t FramePoints, uint16_t* FrameData) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return FrameRaw(slot, d, FramePoints, FrameData);
  });
}

uint32_t DACOutputStart(uint32_t DeviceIndex) {
  return RunExport(DeviceIndex, HasFifo, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (!d.DAC.bDACOpen) return ERROR_FILE_NOT_FOUND;
    return StartOutput(slot, d.DAC);
  });
}

uint32_t DACOutputSetInterlock(uint32_t DeviceIndex, uint32_t bInterlock) {
  return RunExport(DeviceIndex, HasFifo, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    if (!d.DAC.bDACOpen) return ERROR_FILE_NOT_FOUND;
    return Send(slot, ReqFifoControl, bInterlock != 0 ? FifoInterlockOn : FifoInterlockOff);
  });
}

uint32_t DACOutputSetClock(uint32_t DeviceIndex, double* ClockHz) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    switch (Style(d)) {
      case TStyle::DIOStream:
        return SendWriteClock(slot, DIOStreamClockCode(ClockHz));
      case TStyle::SlowWave:
        return SetSlowWaveRate(slot, ClockHz);
      case TStyle::Fifo: {
        uint16_t divisor = 0;
        if (DWORD r = FifoDivisor(LoadFromCaller(ClockHz), divisor)) return r;
        return SetFifoClock(slot, d.DAC, divisor, ClockHz);
      }
      case TStyle::None:
        break;
    }
    return ERROR_INVALID_ACCESS_TO_LOCATION;
  });
}

uint32_t DACOutputProcess(uint32_t DeviceIndex, double* ClockHz, uint32_t NumSamples,
                          uint16_t* pSampleData) {
  return RunExport(DeviceIndex, HasStyle, [&](uint32_t slot, TDeviceData& d) -> DWORD {
    return AsDACOwner(d, [&]() -> DWORD {
      if (Busy(d.DAC)) return ERROR_TOO_MANY_OPEN_FILES;
      switch (Style(d)) {
        case TStyle::DIOStream:
          return ProcessDIOStream(slot, d, ClockHz, NumSamples, pSampleData);
        case TStyle::SlowWave:
          return ProcessSlowWave(slot, d, ClockHz, NumSamples, pSampleData);
        case TStyle::Fifo:
          return ProcessFifo(slot, d, ClockHz, NumSamples, pSampleData);
        case TStyle::None:
          break;
      }
      return ERROR_INVALID_ACCESS_TO_LOCATION;
    });
  });
}

uint32_t DACOutputAbort(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t DACOutputStatus(uint32_t) { return ERROR_NOT_SUPPORTED; }

}  // namespace api
}  // namespace kelbus
