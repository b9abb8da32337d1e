/*
 * Keeps the last error per thread and takes the tick and performance counters from the monotonic
 * steady clock.
 */
#include "win/base.h"

#include <unistd.h>

#include <chrono>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

uint64_t GetTickCount64() { return static_cast<uint64_t>(steadyNanoseconds() / 1000000); }
// Truncates the 64-bit count, so it wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(int64_t* count) {
  if (count == nullptr) return FALSE;
  *count = steadyNanoseconds();
  return TRUE;
}

// Counter ticks are nanoseconds: a difference of 2,500,000,000 divided by this gives 2.5 seconds.
BOOL QueryPerformanceFrequency(int64_t* frequency) {
  if (frequency == nullptr) return FALSE;
  *frequency = 1000000000;
  return TRUE;
}
