#include "win/sync.h"

#include <chrono>

namespace win {
namespace {
// Waits until ready() holds or the time-out passes; true when ready.
template <class Ready>
bool waitFor(std::unique_lock<std::mutex>& guard, std::condition_variable& cv, DWORD ms,
             Ready ready) {
  // A zero time-out is a poll: answer at once instead of arming a timed wait.
  if (ms == 0) return ready();
  if (ms == INFINITE) {
    cv.wait(guard, ready);
    return true;
  }
  return cv.wait_for(guard, std::chrono::milliseconds(ms), ready);
}
}  // namespace

Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset), signaled_(initialState) {}

void Event::Set() {
  std::lock_guard guard(lock_);
  signaled_ = true;
  if (manualReset_) {
    changed_.notify_all();
  } else {
    changed_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard guard(lock_);
  signaled_ = false;
}

DWORD Event::Wait(DWORD milliseconds) {
  std::unique_lock guard(lock_);
  if (!waitFor(guard, changed_, milliseconds, [this] { return signaled_; })) return WAIT_TIMEOUT;
  if (!manualReset_) signaled_ = false;
  return WAIT_OBJECT_0;
}

Semaphore::Semaphore(LONG initialCount, LONG maximumCount)
    : count_(initialCount), maximum_(maximumCount) {}

bool Semaphore::Release(LONG releaseCount, LONG* previousCount) {
  std::lock_guard guard(lock_);
  if (releaseCount <= 0 || releaseCount > maximum_ - count_) {
    SetLastError(releaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previousCount != nullptr) *previousCount = count_;
  count_ += releaseCount;
  changed_.notify_all();
  return true;
}

DWORD Semaphore::Wait(DWORD milliseconds) {
  std::unique_lock guard(lock_);
  if (!waitFor(guard, changed_, milliseconds, [this] { return count_ > 0; })) return WAIT_TIMEOUT;
  --count_;
  return WAIT_OBJECT_0;
}

}  // namespace win
