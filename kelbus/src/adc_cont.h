// Continuous acquisition (adc_cont.cpp): two threads per slot stream the
// board's data from pipe 0x86 into a pool of buffers (adc_pool.h) and hand
// each filled buffer, in the order it arrived, to a sink.
//   - TADCContAcqWorker starts the board, reads one pool buffer after another
//     and publishes each filled one; with no blank buffer free the pool
//     grows, as far as the process's budget of acquisition memory allows.
//     Where it would pass the budget, or memory runs out, it ends the stream
//     with 14: the board does not wait for the consumer, so a stall would
//     lose its data unseen;
//   - TADCContBufWorker delivers the published buffers in sequence to the
//     sink, gives them back to the pool, ends the stream with one
//     end-of-stream call and frees the pool.
// The sink is the caller's callback, or the ring's (adc_ring.cpp).
//
// A slot holds one stream (TContStream) from its start until End, or a
// close, has let it go: idle without one, running (also once stopped by a
// failure or the budget's end), then ending once End has begun to end it.
// Its state changes under the slot's worker lock, where a start refuses a
// running or ending stream (4) and a second End waits for the first.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "adc.h"
#include "adc_pool.h"
#include "kelbus.h"
#include "win/sync.h"

namespace kelbus {

// The boards that stream: the bulk analog-input boards and the board with
// the digital stream.
inline bool HasContinuous(const TDeviceData& d) {
  return d.Caps.bADCBulk || d.Caps.bADCDIOStream;
}

// Where a stream's buffers go, on its buffer thread: each filled buffer,
// then one call with cfEndOfStream (data null, size 0).
using TContSink = std::function<void(uint16_t* data, uint32_t size, uint32_t flags)>;

class TADCContBufWorker final : public TWorkerThread {
 public:
  TADCContBufWorker(uint32_t DI, std::shared_ptr<TContPool> pool, TContSink sink);
  ~TADCContBufWorker() override;

  // Starts the thread; interrupting it interrupts `partner`, whose end
  // ends the stream.
  void Launch(std::weak_ptr<TWorkerThread> partner);

 private:
  void Execute() override;
  void Unblock() override;

  const std::shared_ptr<TContPool> pool_;
  // Let go once the stream has ended, with what it holds (a ring).
  TContSink sink_;
  std::weak_ptr<TWorkerThread> partner_;
  bool started_ = false;
};

class TADCContAcqWorker final : public TWorkerThread {
 public:
  TADCContAcqWorker(uint32_t DI, std::shared_ptr<TContPool> pool,
                    std::shared_ptr<TADCContBufWorker> BufThread, TBCStyle Style,
                    bool CounterControl, uint16_t DivisorA, uint16_t DivisorB);
  ~TADCContAcqWorker() override;

  void Launch();
  // Returns once the start request has gone to the board, or the thread ended.
  void WaitStarted();
  // 0, or the first failure of the stream: the code that stopped it (a
  // failed transfer's, or 14 where the pool could not grow), else that of
  // its end (the stop, the residual's reads, the FIFO clear).
  DWORD IOStatus() const { return ioStatus_.load(); }

  const uint32_t TargetPipe = ADCPipe;
  const TBCStyle BCStyle;
  const bool bCounterControl;
  const uint16_t DivisorA;
  const uint16_t DivisorB;

 private:
  void Execute() override;
  // The stream's end, whoever asks for it (End, a close, a removal, the
  // library's end): aborts the read in progress while the thread still
  // reads the stream. The residual's reads that follow are never aborted;
  // asked on the buffer thread (its callback closed the slot), which gives
  // no buffer back meanwhile, they wait for none.
  void Unblock() override;
  void SendStart();
  DWORD SendStop();
  // 0 once the end was asked for, else the code that stopped the stream.
  DWORD ReadLoop();
  void LeaveReadLoop();
  // Reads into one pool buffer and publishes it; a failed read's code, 14
  // when no buffer can be had. The residual's reads wait for a buffer.
  DWORD ReadBuffer(uint32_t length, bool residual, uint32_t& got);
  void StopBoard(bool drain);
  bool ReadResidual();
  void Record(DWORD e);

  const std::shared_ptr<TContPool> pool_;
  const std::shared_ptr<TADCContBufWorker> MyBufThread;
  win::Event hStartEvent{true, false};
  // True while the thread reads the stream; its end is taken under the lock
  // an abort holds, so no abort reaches a read after it.
  std::mutex hLoopMutex;
  bool bInLoop = true;
  std::atomic<DWORD> ioStatus_{0};
  bool started_ = false;
};

// One continuous or ring acquisition of a slot.
struct TContStream {
  std::shared_ptr<TContPool> Pool;
  std::shared_ptr<TADCContAcqWorker> Acq;
  std::shared_ptr<TADCContBufWorker> Buf;
  std::shared_ptr<TRingAcqData> Ring;
  // Under the slot's worker lock: End has begun to end it.
  bool bEnding = false;
};

// What a continuous or ring start asks for, checked by its export.
struct TContSettings {
  uint32_t BytesPerBuf = 0;
  uint32_t InitialBufs = 0;
  TContSink Sink;
  TBCStyle Style = bsADC;
  bool bCounterControl = false;
  uint16_t DivisorA = 0;
  uint16_t DivisorB = 0;
  // The ring the sink fills, for the ring's readers.
  std::shared_ptr<TRingAcqData> Ring{};
};

// Allocates the pool and starts the two threads unless an acquisition owns
// the board (4: a one-shot one, or a stream running or ending), in one step
// under the slot's worker lock; returns once the start request has gone
// out. 14 when the pool cannot be allocated: nothing has started then.
DWORD StartContinuous(uint32_t Slot, TDeviceData& d, const TContSettings& s);

// The slot's stream, running or ending, or null.
std::shared_ptr<TContStream> CurrentStream(TDeviceData& d);

// A close has stopped the slot's threads: the stream they ran goes, and its
// ring with its share of the budget, unless an End under way lets it go.
void ReleaseClosedStream(TDeviceData& d);

// Ring acquisition (adc_ring.cpp): wakes the ring's readers for good and
// waits until none is left inside, before the ring is let go.
void EndRing(TRingAcqData& ring);

}  // namespace kelbus
