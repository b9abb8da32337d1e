// Kernel objects a caller can wait on through a handle: events created by
// CreateEventW and threads whose handle a library gives out.
#pragma once
#include <atomic>

#include "win/handles.h"
#include "win/sync.h"

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

namespace win {

class KEL_PLATFORM_API EventObject final : public KernelObject {
 public:
  EventObject(bool manualReset, bool initialState) : event(manualReset, initialState) {}
  Event event;
};

// The handle side of a worker thread. Whoever owns the std::thread joins it;
// the handle only reports the end and the exit code.
class KEL_PLATFORM_API ThreadObject final : public KernelObject {
 public:
  void Finish(DWORD exitCode);
  bool Finished() { return done_.Wait(0) == WAIT_OBJECT_0; }
  DWORD Wait(DWORD milliseconds) { return done_.Wait(milliseconds); }
  DWORD ExitCode() const { return exitCode_.load(); }

 private:
  Event done_{true, false};
  std::atomic<DWORD> exitCode_{STILL_ACTIVE};
};

}  // namespace win

KEL_PLATFORM_API HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                                     LPCWSTR name);
// Events and threads; WAIT_FAILED with ERROR_INVALID_HANDLE for anything else.
KEL_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
KEL_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
