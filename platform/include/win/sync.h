// Events and semaphores with Windows semantics, on futexes: the state is one
// atomic word, and a system call is made only to put a waiter to sleep or to
// wake one that sleeps. Waits take milliseconds or INFINITE, run on the
// monotonic clock and answer WAIT_OBJECT_0 or WAIT_TIMEOUT.
#pragma once
#include <atomic>
#include <cstdint>

#include "win/base.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;

namespace win {

// The word a waiter sleeps on while it reads 0, and the number of waiters
// that sleep or are about to, so that a signaller with nobody to wake makes
// no system call.
struct FutexWord {
  std::atomic<uint32_t> value;
  std::atomic<uint32_t> sleepers{0};
};

class KEL_PLATFORM_API Event {
 public:
  Event(bool manualReset, bool initialState);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // A manual-reset event releases every waiter; an auto-reset event releases
  // one and is reset by the wait it releases. Setting a signalled event
  // changes nothing.
  void Set();
  void Reset();
  DWORD Wait(DWORD milliseconds);

 private:
  bool TryTake();
  FutexWord signaled_;  // 1 while signalled
  const bool manualReset_;
};

// A counting semaphore with a maximum count: releasing past it fails and
// leaves the count unchanged, as on Windows.
class KEL_PLATFORM_API Semaphore {
 public:
  Semaphore(LONG initialCount, LONG maximumCount);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // False (ERROR_TOO_MANY_POSTS in the last error) when count + release
  // would pass the maximum, ERROR_INVALID_PARAMETER for a release below 1;
  // previousCount may be null.
  bool Release(LONG releaseCount = 1, LONG* previousCount = nullptr);
  DWORD Wait(DWORD milliseconds);

 private:
  bool TryTake();
  FutexWord count_;
  const LONG maximum_;
};

}  // namespace win

