#include "win/overlapped.h"

#include <atomic>

#include "overlapped_status.h"
#include "win/driver.h"
#include "win/waitable.h"

namespace win {

// The completing thread writes the record while its owner may be polling
// it, so the status word is always accessed atomically; bytes and error are
// published by the release store of the status. The request stays tracked
// until it completes, so CancelIoEx finds it.
bool FileObject::StartOverlapped(DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                                 OVERLAPPED* ov) {
  auto event = LookupHandleAs<EventObject>(ov->hEvent);
  if (event) event->event.Reset();
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(kStatusPending);
  auto request = std::make_shared<IoRequest>(ov);
  Track(*request);
  return file_->IoControlOverlapped(
      code, in, out, *request,
      [ov, event, request, self = weak_from_this()](bool ok, DWORD returned, DWORD error) {
        // Gone only while the object itself ends its requests.
        if (auto file = self.lock()) file->Forget(*request);
        ov->InternalHigh = returned;
        std::atomic_ref<ULONG_PTR>(ov->Internal)
            .store(ok ? kStatusSuccess : kStatusFailed | error, std::memory_order_release);
        // `ov` may be gone once the status is stored; the event is held here.
        if (event) event->event.Set();
      });
}

ULONG_PTR OverlappedStatus(OVERLAPPED* ov) {
  return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

BOOL FinishOverlapped(ULONG_PTR status) {
  if (status == kStatusSuccess) return TRUE;
  SetLastError(static_cast<DWORD>(status & ~kStatusFailed));
  return FALSE;
}

}  // namespace win

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL bWait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG_PTR status = win::OverlappedStatus(overlapped);
  if (status == win::kStatusPending) {
    auto event = win::LookupHandleAs<win::EventObject>(overlapped->hEvent);
    if (!bWait || !event) {
      SetLastError(bWait ? ERROR_INVALID_PARAMETER : ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    while ((status = win::OverlappedStatus(overlapped)) == win::kStatusPending)
      event->event.Wait(INFINITE);
  }
  if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  return win::FinishOverlapped(status);
}
