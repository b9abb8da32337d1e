// The buffer pool of a continuous acquisition (adc_pool.cpp) and the
// process's budget of acquisition memory:
//   - TMemoryShare: a part of the one budget every pool and ring shares;
//   - TContPool: one stream's buffers, the blank ones, the published ones in
//     the order they were read, and its share of the budget. One producer
//     (the acquisition thread) fills blank buffers and publishes them; one
//     consumer (the buffer thread) takes the published ones in order and
//     gives them back. The pool states its own ends: where it can neither
//     grow nor get a buffer back, taking a blank one gives up instead of
//     waiting, and once no more data comes the consumer is told so.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "win/base.h"

namespace kelbus {

constexpr uint32_t cfEndOfStream = 2;
constexpr uint32_t cfPoolGrew = 4;

enum TBufState : uint8_t { bsBlank = 0, bsAccessing = 1, bsGotData = 2 };

// One pool buffer. Its data area is never zero-filled: only UsedSize bytes
// are ever handed out.
struct TContBuf {
  explicit TContBuf(uint32_t size);
  std::unique_ptr<uint8_t[]> ADBuf;
  TBufState BufState = bsBlank;
  uint32_t UsedSize = 0;
  uint32_t Flags = 0;
  // Grown into the pool and not yet delivered: it carries cfPoolGrew until
  // it is, also through a read that brought no data.
  bool bGrew = false;
};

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

// Gives the free pages of the C heap back to the system. A pool's buffers,
// and a small ring, lie in the heap among blocks that outlive them, past
// which the heap does not shrink by itself: without this, what an ended
// stream freed would stay resident.
void ReturnFreedMemory();

class TContPool {
 public:
  explicit TContPool(uint32_t bytesPerBuf) : BytesPerBuf(bytesPerBuf) {}

  // `count` blank buffers, and the share of the budget for at least one, so
  // a pool that starts empty has room for its first buffer whatever other
  // streams take meanwhile. 14 when the budget or the memory has no room.
  DWORD Make(uint32_t count);

  // The producer's side. A blank buffer, the most recently given back
  // first (it is the one still in the cache), else one the pool grows by,
  // flagged cfPoolGrew. Where the budget or the memory has no room left:
  // null, or with `wait` a buffer the consumer gives back, waited for while
  // one can still come (null once the consumer holds none and none is
  // published, or once it was halted).
  TContBuf* TakeBlank(bool wait);
  // Publishes a filled buffer; one that holds no data goes back blank.
  void Publish(TContBuf* buf);
  // No more data comes: the consumer takes what is published, then null.
  void Finish();

  // The consumer's side. The next published buffer, waiting for it; null
  // once the pool is finished and every published buffer taken.
  TContBuf* NextPublished();
  void GiveBack(TContBuf* buf);
  // The consumer gives nothing back any more (it waits for the producer to
  // end): a producer waiting for a buffer gives up.
  void Halt();

  TDebugStats Stats();
  // Every buffer and the share go, and their memory back to the system,
  // not with the pool's last owner, which may outlive the stream.
  void Free();

  const uint32_t BytesPerBuf;

 private:
  // Under lock_: true when the share covers one buffer more than the pool
  // has, growing it where the budget has room.
  bool RoomForOneMore();
  TContBuf* NewBuf();
  void ToBlanks(TContBuf* buf);

  // Guards everything below. Never held during a transfer or a callback,
  // nor while a buffer is allocated.
  std::mutex lock_;
  std::condition_variable dataChanged_;
  std::condition_variable blankChanged_;
  TMemoryShare share_;
  uint64_t shareBufs_ = 0;  // the buffers the share covers
  std::vector<std::unique_ptr<TContBuf>> bufs_;
  std::vector<TContBuf*> blanks_;
  std::deque<TContBuf*> published_;  // in the order they were read
  uint32_t withConsumer_ = 0;
  bool finished_ = false;
  bool halted_ = false;
};

}  // namespace kelbus
