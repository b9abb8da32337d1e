/*
 * Thread scheduling supports only the current-thread pseudo-handle. THREAD_PRIORITY_TIME_CRITICAL
 * maps to SCHED_FIFO at that policy's lowest priority, and THREAD_PRIORITY_NORMAL maps to
 * SCHED_OTHER with priority 0. Every other priority is refused with ERROR_INVALID_PARAMETER. A
 * refusal from pthread_setschedparam, such as missing privilege, is reported as
 * ERROR_ACCESS_DENIED.
 */
#include "win/threads.h"

#include <pthread.h>
#include <sched.h>

namespace {
// Windows's value for the pseudo-handle.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t{1});
}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  sched_param param{};
  int policy = SCHED_OTHER;
  if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
    policy = SCHED_FIFO;
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  } else if (priority != THREAD_PRIORITY_NORMAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}
