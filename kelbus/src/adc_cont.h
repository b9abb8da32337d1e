// Continuous acquisition (adc_cont.cpp): two threads per slot stream the
// board's data from pipe 0x86 into a pool of buffers and hand each filled
// buffer, in the order it arrived, to a callback.
//   - TADCContAcqWorker starts the board, reads one pool buffer after another
//     and publishes each filled one; with no blank buffer free it grows the
//     pool, up to the cap on acquisition memory (PoolCap), where it waits for
//     the consumer to return a buffer (the board holds its data meanwhile);
//   - TADCContBufWorker owns the pool, delivers the published buffers in
//     sequence to the callback, returns them to the pool, and ends the
//     stream with one end-of-stream call.
// The ring acquisition (adc_ring.cpp) runs the same two threads with a
// callback of its own that fills a ring the caller reads from.
#pragma once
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

struct TDebugStats {
  int32_t Blanks;
  int32_t Accessings;
  int32_t GotDatas;
};

class TADCContBufWorker final : public TWorkerThread {
 public:
  // `pool` holds the initial blank buffers, each BytesPerBuf long.
  TADCContBufWorker(uint32_t DI, uint32_t BytesPerBuf, TContPool pool, PContCallback Callback,
                    uint32_t Context);
  ~TADCContBufWorker() override;

  // Starts the thread; interrupting it interrupts `partner`, whose end
  // ends the stream.
  void Launch(std::weak_ptr<TWorkerThread> partner);
  // The pool operations of the acquisition thread. With no blank buffer
  // GetBlankBuf grows the pool (std::bad_alloc when it cannot); at the cap
  // it waits for one, or returns null once `giveUp` holds (checked when
  // WakeBlankWaiter is called).
  template <class GiveUp>
  TContBuf* GetBlankBuf(uint32_t flags, GiveUp giveUp);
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
  TContBuf* NewBuf(uint32_t flags);
  // The next buffer in sequence, waiting for it; null once the stream is over.
  TContBuf* GetDataBuf();
  void Deliver(const uint8_t* data, uint32_t size, uint32_t flags) const;

  // Guards the pool, every buffer's state and index, the sequence numbers
  // and bKilled. Never held during a transfer or a callback.
  std::mutex hBufMutex;
  std::condition_variable hDataChanged;
  std::condition_variable hBlankChanged;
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
  // The orderly end: the read in progress finishes (by its data, or its
  // own time-out), the thread stops the board and publishes the residual
  // data; returns when it has ended.
  void Finish();
  // 0, or the code of the transfer that stopped the acquisition.
  DWORD IOStatus() const { return ioStatus_.load(); }

  const uint32_t TargetPipe = ADCPipe;
  const TBCStyle BCStyle;
  const bool bCounterControl;
  const uint16_t DivisorA;
  const uint16_t DivisorB;

 private:
  void Execute() override;
  void Unblock() override {
    AbortBulkPipe(DI, TargetPipe);
    MyBufThread->WakeBlankWaiter();
  }
  void SendStart();
  void SendStop();
  // False when a read failed and the acquisition was aborted.
  bool ReadLoop();
  // Reads into one pool buffer and publishes it; a failed read's code. While
  // the stream runs, waiting for a blank buffer ends with the stream
  // (995); the residual's reads wait unless the thread is interrupted.
  DWORD ReadBuffer(uint32_t length, bool residual, uint32_t& got);
  void StopBoard();
  void AbortAcquisition(DWORD e);

  const std::shared_ptr<TADCContBufWorker> MyBufThread;
  win::Event hStartEvent{true, false};
  win::Event hLoopLeft{true, false};
  std::atomic<bool> bFinishing{false};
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
// the board (4); returns once the start request has gone out. 14 when the
// pool cannot be allocated: nothing has started then.
DWORD StartContinuous(uint32_t Slot, TDeviceData& d, const TContSettings& s);

// The slot's running continuous workers, or nulls.
struct TContinuous {
  std::shared_ptr<TADCContAcqWorker> Acq;
  std::shared_ptr<TADCContBufWorker> Buf;
  std::shared_ptr<TRingAcqData> Ring;
};
TContinuous CurrentContinuous(TDeviceData& d);

// The most memory one acquisition holds in its pool (or its ring): 256 MiB,
// or a quarter of the machine's memory where that is less.
uint64_t PoolCap();
// False above PoolCap: a start that asks for more is refused (14).
bool Allocatable(uint64_t bytes);

// Ring acquisition (adc_ring.cpp): wakes the ring's readers for good and
// waits until none is left inside, before the ring is let go.
void EndRing(TRingAcqData& ring);

}  // namespace kelbus
