// The waits of callers' own threads on a board or card, which Kelbus,
// Kelguard and Kelport end alike.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "win/base.h"

namespace kelcommon {

// The waits that callers' own threads make on a slot's board or a card (a
// transfer of theirs, a ring read, a draining close; a watchdog, interrupt
// or change-of-state event). They are counted while they run, so that the
// close and the library's end can end them and know when they have left:
// before the handles they use go, or the library's code.
class TSlotWaits {
 public:
  // Counts one wait while it lives. A wait that begins while its slot
  // closes, or once the library ends, is refused: it must end at once.
  class TWait {
   public:
    explicit TWait(TSlotWaits& waits) : waits_(waits), admitted_(waits.Enter()) {}
    ~TWait() {
      if (admitted_) waits_.Leave();
    }
    TWait(const TWait&) = delete;
    TWait& operator=(const TWait&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    TSlotWaits& waits_;
    const bool admitted_;
  };

  // Runs body() as one of the waits: 995 at once, body not run, while they
  // end.
  template <class Body>
  DWORD Run(Body body) {
    const TWait wait(*this);
    if (!wait) return ERROR_OPERATION_ABORTED;
    return body();
  }

  // Refuses new waits and ends those in progress: calls cancel(), which ends
  // the requests pending on the handles they use, until no wait is left (a
  // request that began just after a cancel is not ended by it). Waits are
  // admitted again afterwards, unless `forever` (the library's end): then it
  // returns no sooner than LeaveGrace after the last wait left.
  void End(const std::function<void()>& cancel, bool forever);

  // A wait that has left is not out of the library's code yet: its call
  // still returns through the library (a few instructions, but a thread may
  // lose the processor in them, and an emulator translates them first). At
  // the library's end its code stays this long after the last wait left,
  // whether that wait left before the end began or during it.
  static constexpr std::chrono::milliseconds LeaveGrace{100};

 private:
  bool Enter();
  void Leave();

  // How soon the end looks again whether the waits have left.
  static constexpr std::chrono::milliseconds LookAgain{10};

  std::mutex lock_;
  std::condition_variable left_;
  uint32_t waits_ = 0;
  uint32_t ending_ = 0;  // End calls in progress
  bool ended_ = false;
  std::chrono::steady_clock::time_point lastLeave_{};
};

inline bool TSlotWaits::Enter() {
  std::lock_guard lock(lock_);
  if (ending_ > 0 || ended_) return false;
  ++waits_;
  return true;
}

inline void TSlotWaits::Leave() {
  std::lock_guard lock(lock_);
  lastLeave_ = std::chrono::steady_clock::now();
  if (--waits_ == 0) left_.notify_all();
}

inline void TSlotWaits::End(const std::function<void()>& cancel, bool forever) {
  std::unique_lock lock(lock_);
  ++ending_;
  ended_ = ended_ || forever;
  while (waits_ > 0) {
    lock.unlock();
    cancel();
    lock.lock();
    left_.wait_for(lock, LookAgain, [this] { return waits_ == 0; });
  }
  --ending_;
  if (!forever) return;
  const auto out = lastLeave_ + LeaveGrace;
  lock.unlock();
  std::this_thread::sleep_until(out);
}

}  // namespace kelcommon
