#include "win/waitable.h"

namespace win {
void ThreadObject::Finish(DWORD exitCode) {
  // The exit code is stored before the done event is set, so a waiter released by the event reads
  // the final code.
  exitCode_.store(exitCode);
  done_.Set();
}
}  // namespace win

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR) {
  return win::InsertHandle(
      std::make_shared<win::EventObject>(manualReset != FALSE, initialState != FALSE));
}

// Only event and thread objects can be waited on. Any other object, or an unknown handle, yields
// WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = win::LookupHandle(handle);
  if (auto event = std::dynamic_pointer_cast<win::EventObject>(object))
    return event->event.Wait(milliseconds);
  if (auto thread = std::dynamic_pointer_cast<win::ThreadObject>(object))
    return thread->Wait(milliseconds);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto object = win::LookupHandleAs<win::ThreadObject>(thread);
  if (!object || exitCode == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = object->ExitCode();
  return TRUE;
}
