// The connection handle TVClientSock: the handle-kind tags, the
// reply wait within a deadline and the reply classification that every
// request export and the firmware upload are built from.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "client_sock.h"
#include "win/base.h"
#include "win/boundary.h"
#include "win/sync.h"

namespace kelnet {

inline constexpr uint32_t kProCheck = 0x5C81D234;
inline constexpr uint32_t kPubCheck = 0xBE4F6552;
inline constexpr uint32_t kDefaultTimeout = 2000;

// Stores an out size or count and ignores a fault there: it is written
// after the call has done its work, or on the way out of a failure.
inline void StoreCount(int32_t* p, int32_t v) { win::CopyToCaller(p, &v, sizeof v); }

// Fields in the handle's documented order, then what this library adds to
// keep each reply with its request.
struct TVClientSock {
  uint32_t ProCheck = 0;
  // Replaced only by the call that holds hCallMutex, under the handle
  // registry's lock, where KNT_Disconnect reaches it.
  std::unique_ptr<TDClientSock> ClientSock;
  std::string InBuf2;
  std::unique_ptr<win::Semaphore> hGotDataSem;  // count 0, maximum 1
  uint32_t Timeout = kDefaultTimeout;
  uint32_t PubCheck = 0;
  // Where a fresh connection to the same device goes.
  std::string Host;
  uint16_t Port = 0;
  // One request and its reply at a time per connection: held by every
  // export on the handle, from its check of the connection to its return.
  std::mutex hCallMutex;
  // Replies the device still owes for requests that timed out on this
  // connection: the next request skips that many whole frames before it
  // takes its own, so requests stay on one connection in call order.
  uint32_t nOwed = 0;
  // False from a request until its reply has been taken or counted as owed,
  // and once the frame boundaries are lost (a frame cut at a time-out, a
  // reply that was not the one expected) or the device stayed silent about
  // an owed reply through a further time-out: whatever arrives next may
  // answer an earlier request, so the next request goes on a fresh
  // connection.
  bool bInStep = true;
};

// One export's hold on a handle, from Hold to the export's return. The
// library keeps every handle it gave out and not yet disconnected, so a
// pointer that is not one (null, foreign, a copy, a handle already
// disconnected) is refused without being read; and KNT_Disconnect on
// another thread waits until the holds end before it frees the handle.
// A hold also owns the handle's call lock, so the exports on one handle
// run one at a time.
class HandleUse {
 public:
  HandleUse() = default;
  ~HandleUse();
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;

  // CheckHandle (6 unless the handle is live and carries both tags), the
  // call lock, then the connection must be up (2250); 0 when all hold.
  DWORD Hold(const void* handle);
  TVClientSock& operator*() const { return *h_; }

 private:
  TVClientSock* h_ = nullptr;
  std::unique_lock<std::mutex> call_;
};

// The prologue of every export on a connection: holds the handle and
// requires the connection (6 or 2250, which also store 0 in `count` when
// there is one), then runs body(handle) inside the boundary's catch-all.
template <class Body>
DWORD RunOnConnection(const void* handle, int32_t* count, Body&& body) noexcept {
  return win::RunExport<HandleUse>(
      [&](HandleUse& use) {
        const DWORD rc = use.Hold(handle);
        if (rc != ERROR_SUCCESS && count != nullptr) StoreCount(count, 0);
        return rc;
      },
      [](const HandleUse&) { return true; }, [&](HandleUse& use) -> DWORD { return body(*use); });
}

template <class Body>
DWORD RunOnConnection(const void* handle, Body&& body) noexcept {
  return RunOnConnection(handle, nullptr, std::forward<Body>(body));
}

// Posts `request` and waits up to k × Timeout ms for a reply frame, after
// the replies still owed (see nOwed): 0, 1460 or 30; at once 1460 when the
// connection drops meanwhile (no reply can come), and 2250 when the peer
// sends more than is kept (the connection is then dropped). A connection out
// of step (see bInStep), or one on which bytes came that nobody is owed, is
// first replaced by a fresh one: 2250 when that fails.
DWORD ExchangeRequest(TVClientSock& h, std::string request, uint32_t k, std::string& reply);

// Success (0) with the payload after the reply code, 58 after "_Err" (its
// number in the last error) or 13 after any other code (InBuf2 cleared, the
// connection out of step).
DWORD ClassifyReply(TVClientSock& h, const std::string& reply, const char* expected,
                    std::string& payload);

// 1460 becomes 2250 when the connection has dropped meanwhile.
DWORD MapDropped(const TVClientSock& h, DWORD result);

}  // namespace kelnet
