// The calling thread's priority.
#pragma once
#include "win/base.h"

inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// The pseudo-handle that stands for the calling thread, as on Windows.
KEL_PLATFORM_API HANDLE GetCurrentThread();

// Sets the calling thread's priority; only the pseudo-handle names a thread
// here (ERROR_INVALID_HANDLE for any other). Time-critical is the real-time
// policy at its lowest priority, normal the normal policy; other levels are
// refused with ERROR_INVALID_PARAMETER. Where the system refuses the
// real-time policy (as Linux does to a process without the privilege), the
// call fails with ERROR_ACCESS_DENIED and the thread keeps its priority.
KEL_PLATFORM_API BOOL SetThreadPriority(HANDLE thread, int priority);
