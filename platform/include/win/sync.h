// Events and semaphores with Windows semantics. Waits take milliseconds or
// INFINITE and answer WAIT_OBJECT_0 or WAIT_TIMEOUT.
#pragma once
#include <condition_variable>
#include <mutex>

#include "win/base.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;

namespace win {

class KEL_PLATFORM_API Event {
 public:
  Event(bool manualReset, bool initialState);
  void Set();
  void Reset();
  // An auto-reset event is reset by the wait it releases.
  DWORD Wait(DWORD milliseconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  const bool manualReset_;
  bool signaled_;
};

// A counting semaphore with a maximum count: releasing past it fails and
// leaves the count unchanged, as on Windows.
class KEL_PLATFORM_API Semaphore {
 public:
  Semaphore(LONG initialCount, LONG maximumCount);
  // False (ERROR_TOO_MANY_POSTS in the last error) when count + release
  // would pass the maximum; previousCount may be null.
  bool Release(LONG releaseCount = 1, LONG* previousCount = nullptr);
  DWORD Wait(DWORD milliseconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  LONG count_;
  const LONG maximum_;
};

}  // namespace win

