// The pool of a continuous acquisition and the budget of acquisition memory
// (adc_pool.h).
#include "adc_pool.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "win/sysinfo.h"

namespace kelbus {
namespace {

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

int32_t Count(size_t n) { return int32_t(std::min<size_t>(n, INT32_MAX)); }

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

DWORD TContPool::Make(uint32_t count) {
  shareBufs_ = std::max<uint64_t>(count, 1);
  if (!share_.Grow(shareBufs_ * BytesPerBuf)) return ERROR_OUTOFMEMORY;
  try {
    bufs_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      bufs_.push_back(std::make_unique<TContBuf>(BytesPerBuf));
      blanks_.push_back(bufs_.back().get());
    }
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  return ERROR_SUCCESS;
}

bool TContPool::RoomForOneMore() {
  if (bufs_.size() < shareBufs_) return true;
  if (!share_.Grow(BytesPerBuf)) return false;
  ++shareBufs_;
  return true;
}

// Allocated outside the lock, which the consumer needs meanwhile; the share
// of a buffer memory had no room for stays for the next one.
TContBuf* TContPool::NewBuf() {
  std::unique_ptr<TContBuf> buf;
  try {
    buf = std::make_unique<TContBuf>(BytesPerBuf);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  buf->BufState = bsAccessing;
  buf->bGrew = true;
  buf->Flags = cfPoolGrew;
  std::lock_guard lock(lock_);
  bufs_.push_back(std::move(buf));
  return bufs_.back().get();
}

TContBuf* TContPool::TakeBlank(bool wait) {
  {
    std::unique_lock lock(lock_);
    for (;;) {
      if (!blanks_.empty()) {
        TContBuf* buf = blanks_.back();
        blanks_.pop_back();
        buf->BufState = bsAccessing;
        buf->Flags = buf->bGrew ? cfPoolGrew : 0;
        return buf;
      }
      if (RoomForOneMore()) break;
      if (!wait || halted_ || (published_.empty() && withConsumer_ == 0)) return nullptr;
      blankChanged_.wait(lock);
    }
  }
  return NewBuf();
}

void TContPool::ToBlanks(TContBuf* buf) {
  buf->BufState = bsBlank;
  blanks_.push_back(buf);
}

void TContPool::Publish(TContBuf* buf) {
  {
    std::lock_guard lock(lock_);
    if (buf->UsedSize == 0) return ToBlanks(buf);
    buf->BufState = bsGotData;
    published_.push_back(buf);
  }
  dataChanged_.notify_one();
}

void TContPool::Finish() {
  {
    std::lock_guard lock(lock_);
    finished_ = true;
  }
  dataChanged_.notify_one();
}

// There is one producer, which publishes in read order: the oldest
// published buffer is always the one whose turn it is.
TContBuf* TContPool::NextPublished() {
  std::unique_lock lock(lock_);
  dataChanged_.wait(lock, [&] { return !published_.empty() || finished_; });
  if (published_.empty()) return nullptr;
  TContBuf* buf = published_.front();
  published_.pop_front();
  buf->BufState = bsAccessing;
  ++withConsumer_;
  return buf;
}

void TContPool::GiveBack(TContBuf* buf) {
  {
    std::lock_guard lock(lock_);
    buf->bGrew = false;
    --withConsumer_;
    ToBlanks(buf);
  }
  blankChanged_.notify_all();
}

void TContPool::Halt() {
  {
    std::lock_guard lock(lock_);
    halted_ = true;
  }
  blankChanged_.notify_all();
}

TDebugStats TContPool::Stats() {
  std::lock_guard lock(lock_);
  return {Count(blanks_.size()), Count(bufs_.size() - blanks_.size() - published_.size()),
          Count(published_.size())};
}

void ReturnFreedMemory() { malloc_trim(0); }

void TContPool::Free() {
  {
    std::lock_guard lock(lock_);
    blanks_ = decltype(blanks_)();
    published_ = decltype(published_)();
    bufs_ = decltype(bufs_)();
    share_ = TMemoryShare{};
    shareBufs_ = 0;
  }
  ReturnFreedMemory();
}

}  // namespace kelbus
