// Interrupt and change-of-state waits, and the interrupt callback thread.
#include "irq.h"

#include <vector>

#include "cards.h"
#include "kelport.h"
#include "win/boundary.h"
#include "win/overlapped.h"
#include "win/portio_driver.h"
#include "win/waitable.h"
#include "workers.h"

namespace kelport {
namespace {

// The record size comes from the driver; a wait allocates count records, so
// a size past any real record is refused rather than trusted.
constexpr uint32_t kMaxRecordSize = 4096;
constexpr int64_t kMaxRecordBytes = 0x7FFFFFFF;

class EventHandle {
 public:
  EventHandle() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~EventHandle() { CloseHandle(h_); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool Ended(const TCardData& c, const std::optional<TCardEnds>& since) {
  return since && (since->closes != c.nCloses || since->aborts != c.nAborts);
}

// Opens the card if needed, marks the wait and issues it, all under the
// card's lock so that CloseCard either sees the wait or prevents it. An
// abort takes no lock: a worker's wait that became pending only after it
// went through ends itself.
bool IssueWait(TCardData& c, int32_t card, std::optional<TCardEnds> since, int32_t count,
               std::vector<uint8_t>& buffer, OVERLAPPED& ov, HANDLE& device, bool& pending) {
  std::lock_guard guard(c.hOpenLock);
  if (Ended(c, since)) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  if (!EnsureCardOpen(card, false)) return false;
  const int64_t bytes = int64_t{count} * c.PPISize;
  if (bytes > kMaxRecordBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  buffer.assign(static_cast<size_t>(bytes), 0);
  c.IsOpen = true;
  device = c.hDevice;
  DWORD returned = 0;
  if (DeviceIoControl(device, IOCTL_PORTIO_IRQ_WAIT, nullptr, 0, buffer.data(),
                      static_cast<DWORD>(buffer.size()), &returned, &ov))
    return true;
  pending = GetLastError() == ERROR_IO_PENDING;
  if (pending && Ended(c, since)) CancelIoEx(device, &ov);
  return pending;
}

bool Request(int32_t card, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
  if (!EnsureCardOpen(card, false)) return false;
  DWORD returned = 0;
  return DeviceIoControl(CardTable[static_cast<size_t>(card)]->hDevice, code, in, inSize, out,
                         outSize, &returned, nullptr);
}

}  // namespace

TCardEnds EndsOf(int32_t card) {
  if (!ValidCard(card)) return {};
  const TCardData& c = *CardTable[static_cast<size_t>(card)];
  return {c.nCloses, c.nAborts};
}

bool InterruptWait(int32_t card, int32_t count, void* pData, std::optional<TCardEnds> since) {
  // Records asked for need a buffer: no wait is issued that would drop them.
  if (!ValidCard(card) || count < 0 || (pData == nullptr && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TCardData& c = *CardTable[static_cast<size_t>(card)];
  const kelcommon::TSlotWaits::TWait counted(c.Waits);
  if (!counted) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  EventHandle event;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  std::vector<uint8_t> buffer;
  HANDLE device = INVALID_HANDLE_VALUE;
  bool pending = false;
  bool ok = IssueWait(c, card, since, pData != nullptr ? count : 0, buffer, ov, device, pending);
  if (pending) {
    DWORD returned = 0;
    // ERROR_NO_MORE_FILES is the driver's way of completing with no more records.
    ok = GetOverlappedResult(device, &ov, &returned, TRUE) || GetLastError() == ERROR_NO_MORE_FILES;
  }
  if (ok && pData != nullptr && !win::CopyToCaller(pData, buffer.data(), buffer.size())) {
    SetLastError(ERROR_NOACCESS);
    ok = false;
  }
  c.IsOpen = false;
  return ok;
}

}  // namespace kelport

namespace kelport::api {

uint32_t WaitForIRQ(int32_t card) {
  return win::GuardedLastError(0u,
                               [&] { return Bool(InterruptWait(card, 0, nullptr, std::nullopt)); });
}

uint32_t COSWaitForIRQ(int32_t card, int32_t count, void* pData) {
  return win::GuardedLastError(
      0u, [&] { return Bool(InterruptWait(card, count, pData, std::nullopt)); });
}

uint32_t SetCOSScheme(int32_t card, uint32_t scheme) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    uint32_t recordSize = 0;
    if (!Request(card, IOCTL_PORTIO_COS_SCHEME, &scheme, sizeof scheme, &recordSize,
                 sizeof recordSize))
      return 0;
    if (recordSize > kMaxRecordSize) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    CardTable[static_cast<size_t>(card)]->PPISize = recordSize;
    return KELPORT_TRUE;
  });
}

uint32_t AbortRequest(int32_t card) {
  return win::GuardedLastError(0u, [&] {
    if (ValidCard(card)) ++CardTable[static_cast<size_t>(card)]->nAborts;
    return Bool(Request(card, IOCTL_PORTIO_ABORT_WAIT, nullptr, 0, nullptr, 0));
  });
}

uint32_t ForgetIRP(int32_t card) {
  return win::GuardedLastError(
      0u, [&] { return Bool(Request(card, IOCTL_PORTIO_FORGET, nullptr, 0, nullptr, 0)); });
}

uint32_t PollForIRQ(int32_t card) {
  return win::GuardedLastError(0u, [&]() -> uint32_t {
    if (!EnsureCardOpen(card, false)) return 0;
    SetLastError(ERROR_SUCCESS);
    DWORD returned = 0;
    DeviceIoControl(CardTable[static_cast<size_t>(card)]->hDevice, IOCTL_PORTIO_POLL_IRQ, nullptr,
                    0, nullptr, 0, &returned, nullptr);
    return GetLastError();
  });
}

uint32_t VBStartIRQCallback(int32_t card, TIRQCallback callback, uint32_t context) {
  return win::GuardedLastError(0u, [&] {
    const TCardEnds since = EndsOf(card);
    auto thread = StartWorker([=]() -> DWORD {
      try {
        while (InterruptWait(card, 0, nullptr, since)) callback(context);
      } catch (...) {
        // a failing callback ends the thread, as a failed wait does
      }
      return 0;
    });
    return thread ? KELPORT_TRUE : 0;
  });
}

}  // namespace kelport::api
