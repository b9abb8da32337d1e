// Continuous acquisition (adc_cont.cpp): two threads per slot stream the
// board's data from pipe 0x86 into a pool of buffers and hand each filled
// buffer, in the order it arrived, to a callback.
//   - TADCContAcqWorker starts the board, reads one pool buffer after another
//     and publishes each filled one; with no blank buffer free it grows the
//     pool, as far as the process's budget of acquisition memory
//     (TMemoryShare) allows. Where it would pass the budget, or memory runs out, it ends the
//     stream with 14: the board does not wait for the consumer, so a stall
//     would lose its data unseen;
//   - TADCContBufWorker owns the pool, delivers the published buffers in
//     sequence to the callback, returns them to the pool, and ends the
//     stream with one end-of-stream call.
// The ring acquisition (adc_ring.cpp) runs the same two threads with a
// callback of its own that fills a ring the caller reads from.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "adc.h"
#include "kelbus.h"
#include "win/sync.h"

namespace kelbus {

// The boards that stream: the bulk analog-input boards and the board with
// the digital stream.
inline bool HasContinuous(const TDeviceData& d) {
  return d.Caps.bADCBulk || d.Caps.bADCDIOStream;
}

constexpr uint32_t cfEndOfStream = 2;
constexpr uint32_t cfPoolGrew = 4;

enum TBufState : uint8_t { bsBlank = 0, bsAccessing = 1, bsGotData = 2 };

// One pool buffer. Its data area is never zero-filled: only UsedSize bytes
// are ever handed out.
struct TContBuf {
  explicit TContBuf(uint32_t size);
  std::unique_ptr<uint8_t[]> ADBuf;
  TBufState BufState = bsBlank;
  uint64_t Index = 0;  // sequence number once published; 64 bits never wrap
  uint32_t UsedSize = 0;
  uint32_t Flags = 0;
  // Grown into the pool and not yet delivered: it carries cfPoolGrew until
  // it is, also through a read that brought no data.
  bool bGrew = false;
};

using TContPool = std::vector<std::unique_ptr<TContBuf>>;

// A share of the process's acquisition memory: one budget for every pool
// and ring together (256 MiB, or a quarter of the machine's memory where
// that is less), so streams on several boards cannot hold more between them
// than one may. Given back when the share goes.
class TMemoryShare {
 public:
  TMemoryShare() = default;
  ~TMemoryShare();
  TMemoryShare(TMemoryShare&& other) noexcept;
  TMemoryShare& operator=(TMemoryShare&& other) noexcept;
  // Adds `bytes` to the share; false, adding nothing, where the budget has
  // not that much left.
  bool Grow(uint64_t bytes);

 private:
  uint64_t bytes_ = 0;
};

struct TDebugStats {
  int32_t Blanks;
  int32_t Accessings;
  int32_t GotDatas;
};

class TADCContBufWorker final : public TWorkerThread {
 public:
  TADCContBufWorker(uint32_t DI, uint32_t BytesPerBuf, PContCallback Callback, uint32_t Context);
  ~TADCContBufWorker() override;

  // Fills the pool with its initial blank buffers before the start: 14 when
  // the budget or the memory has not room for them (or, for none, for the
  // first buffer the pool grows).
  DWORD MakePool(uint32_t count);
  // Starts the thread; interrupting it interrupts `partner`, whose end
  // ends the stream.
  void Launch(std::weak_ptr<TWorkerThread> partner);
  // The pool operations of the acquisition thread. With no blank buffer
  // GetBlankBuf grows the pool; where the budget or the memory has no room
  // left, it returns null, or with `wait` waits for a buffer to come back
  // until `giveUp` holds (looked at when WakeBlankWaiter is called).
  TContBuf* GetBlankBuf(bool wait, const std::atomic<bool>& giveUp);
  void WakeBlankWaiter();
  void ReleaseBuf(TContBuf* buf);
  void PutDataBuf(TContBuf* buf);
  // No more data will come: the thread delivers what is published, makes
  // the end-of-stream call and ends.
  void NoMoreData();
  TDebugStats GetDebugStats();

  const uint32_t BytesPerBuf;

 private:
  void Execute() override;
  void Unblock() override;
  TContBuf* NewBuf();
  // The next buffer in sequence, waiting for it; null once the stream is over.
  TContBuf* GetDataBuf();
  void FreePool();
  void Deliver(const uint8_t* data, uint32_t size, uint32_t flags) const;

  // Guards the pool, every buffer's state and index, the sequence numbers
  // and bKilled. Never held during a transfer or a callback.
  std::mutex hBufMutex;
  std::condition_variable hDataChanged;
  std::condition_variable hBlankChanged;
  TMemoryShare share_;
  TContPool BufBuf;
  std::vector<TContBuf*> blanks_;
  std::deque<TContBuf*> published_;  // in sequence
  uint64_t NextIndexIn = 0;
  uint64_t NextIndexOut = 0;
  bool bKilled = false;
  bool started_ = false;
  std::weak_ptr<TWorkerThread> partner_;
  const PContCallback Callback;
  const uint32_t CallbackContext;
};

class TADCContAcqWorker final : public TWorkerThread {
 public:
  TADCContAcqWorker(uint32_t DI, std::shared_ptr<TADCContBufWorker> BufThread, TBCStyle Style,
                    bool CounterControl, uint16_t DivisorA, uint16_t DivisorB);
  ~TADCContAcqWorker() override;

  void Launch();
  // Returns once the start request has gone to the board, or the thread ended.
  void WaitStarted();
  // 0, or the code that stopped the acquisition: a failed transfer's, or 14
  // where the pool could not grow.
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
  // reads the stream. The residual's reads that follow are never aborted.
  void Unblock() override;
  void SendStart();
  void SendStop();
  // 0 once the end was asked for, else the code that stopped the stream.
  DWORD ReadLoop();
  void LeaveReadLoop();
  // Reads into one pool buffer and publishes it; a failed read's code, 14
  // when no buffer can be had. The residual's reads wait for a buffer.
  DWORD ReadBuffer(uint32_t length, bool residual, uint32_t& got);
  void StopBoard();

  const std::shared_ptr<TADCContBufWorker> MyBufThread;
  win::Event hStartEvent{true, false};
  // True while the thread reads the stream; its end is taken under the lock
  // an abort holds, so no abort reaches a read after it.
  std::mutex hLoopMutex;
  bool bInLoop = true;
  // The end was asked for on the buffer thread (its callback closed the
  // slot): the residual's reads cannot wait for it to return a buffer.
  std::atomic<bool> bEndFromCallback{false};
  std::atomic<DWORD> ioStatus_{0};
  bool started_ = false;
};

// What a continuous or ring start asks for, checked by its export.
struct TContSettings {
  uint32_t BytesPerBuf = 0;
  uint32_t InitialBufs = 0;
  PContCallback Callback = nullptr;
  uint32_t Context = 0;
  TBCStyle Style = bsADC;
  bool bCounterControl = false;
  uint16_t DivisorA = 0;
  uint16_t DivisorB = 0;
  // The ring the callback fills, installed in the slot with the threads.
  std::shared_ptr<TRingAcqData> Ring{};
};

// Allocates the pool and starts the two threads unless an acquisition owns
// the board (4), in one step under the slot's worker lock; returns once the
// start request has gone out. 14 when the pool cannot be allocated:
// nothing has started then.
DWORD StartContinuous(uint32_t Slot, TDeviceData& d, const TContSettings& s);

// The slot's running continuous workers, or nulls.
struct TContinuous {
  std::shared_ptr<TADCContAcqWorker> Acq;
  std::shared_ptr<TADCContBufWorker> Buf;
  std::shared_ptr<TRingAcqData> Ring;
};
TContinuous CurrentContinuous(TDeviceData& d);

// Ring acquisition (adc_ring.cpp): wakes the ring's readers for good and
// waits until none is left inside, before the ring is let go.
void EndRing(TRingAcqData& ring);

}  // namespace kelbus
