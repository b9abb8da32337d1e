// Overlapped device I/O: DeviceIoControl with an OVERLAPPED record returns at
// once (ERROR_IO_PENDING while the driver holds the request) and
// GetOverlappedResult collects the outcome.
#pragma once
#include "win/handles.h"

struct OVERLAPPED {
  ULONG_PTR Internal;      // completion status; written by the completing thread
  ULONG_PTR InternalHigh;  // bytes returned
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;  // manual-reset event set on completion; required for a wait
};

// With bWait the call blocks until the request completes. TRUE on success;
// FALSE with the request's error, or ERROR_IO_INCOMPLETE when not waiting.
KEL_PLATFORM_API BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped,
                                          DWORD* bytesTransferred, BOOL bWait);
