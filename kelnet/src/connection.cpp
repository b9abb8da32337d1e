// KNT_Connect, KNT_Disconnect, KNT_SetTimeout, KNT_LogEnable and the
// exchange steps every request export is built from.
#include "connection.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "api.h"
#include "frame.h"

namespace kelnet {

namespace {

// Every live handle, with the number of exports holding it. KNT_Disconnect
// marks its handle closing (no new hold is given) and waits for the holds
// to end.
struct Registry {
  struct Entry {
    uint32_t uses = 0;
    bool closing = false;
  };
  std::mutex lock;
  std::condition_variable released;
  std::unordered_map<const void*, Entry> handles;
};

Registry& Handles() {
  static Registry registry;
  return registry;
}

void Register(TVClientSock* h) {
  Registry& r = Handles();
  std::lock_guard guard(r.lock);
  r.handles[h] = {};
}

// Takes the handle out of use for new holds, clears its tags and shuts its
// connection down, which ends a request waiting on it (2250); null when it
// is not a live handle.
TVClientSock* BeginClose(const void* handle) {
  Registry& r = Handles();
  std::lock_guard guard(r.lock);
  auto it = r.handles.find(handle);
  if (it == r.handles.end() || it->second.closing) return nullptr;
  it->second.closing = true;
  auto* h = static_cast<TVClientSock*>(const_cast<void*>(handle));
  h->ProCheck = 0;
  h->PubCheck = 0;
  h->ClientSock->Disconnect();
  return h;
}

// Puts `sock` in place of the handle's connection and hands back the old
// one, unless KNT_Disconnect has begun: under the registry's lock, so that
// its shutdown reaches whichever connection is the handle's.
bool Replace(TVClientSock& h, std::unique_ptr<TDClientSock>& sock) {
  Registry& r = Handles();
  std::lock_guard guard(r.lock);
  if (r.handles.at(&h).closing) return false;
  h.ClientSock.swap(sock);
  return true;
}

// Waits until no export holds the handle, then forgets it.
void EndClose(const void* handle) {
  Registry& r = Handles();
  std::unique_lock guard(r.lock);
  r.released.wait(guard, [&] { return r.handles.at(handle).uses == 0; });
  r.handles.erase(handle);
}

}  // namespace

DWORD HandleUse::Hold(const void* handle) {
  Registry& r = Handles();
  {
    std::lock_guard guard(r.lock);
    auto it = r.handles.find(handle);
    if (it == r.handles.end() || it->second.closing) return ERROR_INVALID_HANDLE;
    auto* h = static_cast<TVClientSock*>(const_cast<void*>(handle));
    if (h->ProCheck != kProCheck || h->PubCheck != kPubCheck) return ERROR_INVALID_HANDLE;
    ++it->second.uses;
    h_ = h;
  }
  call_ = std::unique_lock(h_->hCallMutex);
  return h_->ClientSock->Connected() ? ERROR_SUCCESS : NERR_NOT_CONNECTED;
}

HandleUse::~HandleUse() {
  if (h_ == nullptr) return;
  // Before the hold ends: the handle, lock included, may go right after.
  call_.unlock();
  Registry& r = Handles();
  std::lock_guard guard(r.lock);
  Registry::Entry& e = r.handles.at(h_);
  if (--e.uses == 0 && e.closing) r.released.notify_all();
}

namespace {

// Moves what the read thread received behind InBuf2. Past kMaxReceived
// bytes kept the peer is flooding: the connection is dropped (2250).
DWORD Gather(TVClientSock& h) {
  std::string more = h.ClientSock->ReceiveStr();
  if (h.InBuf2.size() + more.size() > kMaxReceived) {
    std::string().swap(h.InBuf2);
    h.ClientSock->Disconnect();
    return NERR_NOT_CONNECTED;
  }
  h.InBuf2 += more;
  return ERROR_SUCCESS;
}

// Drops the whole frames that answer earlier requests, as many as are still
// owed, and the empty frames around them.
void SkipOwed(TVClientSock& h) {
  for (; h.nOwed > 0; --h.nOwed) {
    DropEmptyFrames(h.InBuf2);
    if (TakeFrame(h.InBuf2).empty()) break;
  }
  DropEmptyFrames(h.InBuf2);
}

// No reply in time: this request's reply is owed from now on. The
// connection stays in step only when all that came were whole frames and no
// reply owed from before is still missing after this further time-out.
DWORD TimedOut(TVClientSock& h) {
  h.bInStep = h.InBuf2.empty() && h.nOwed == 0;
  ++h.nOwed;
  return ERROR_TIMEOUT;
}

// `dropped`: the connection was down before the last Gather, so everything
// it delivered is in InBuf2 and no reply can come.
DWORD WaitReply(TVClientSock& h, uint32_t k, bool dropped, std::string& reply) {
  reply.clear();
  // A 64-bit steady clock: a long time-out can neither wrap nor fail at once.
  const uint64_t deadline = GetTickCount64() + uint64_t{k} * h.Timeout;
  for (;;) {
    SkipOwed(h);
    std::string frame = TakeFrame(h.InBuf2);
    // A frame already present wins even past the deadline: it is looked at
    // before the clock.
    if (!frame.empty()) {
      reply = std::move(frame);
      h.bInStep = true;
      return ERROR_SUCCESS;
    }
    int64_t remaining = static_cast<int64_t>(deadline) - static_cast<int64_t>(GetTickCount64());
    if (remaining < 0 || dropped) return TimedOut(h);
    // Woken by an arrival or by the end of the read thread.
    h.hGotDataSem->Wait(static_cast<DWORD>(remaining));
    dropped = !h.ClientSock->Connected();
    if (DWORD rc = Gather(h)) return rc;
  }
}

// A signal left from an earlier arrival must not end a wait before its own
// reply comes.
void Drain(TVClientSock& h) {
  while (h.hGotDataSem->Wait(0) == WAIT_OBJECT_0) continue;
}

// A connection for the handle, not yet connected: its read thread signals
// the handle's semaphore on each arrival and at its end.
std::unique_ptr<TDClientSock> NewClientSock(TVClientSock& h) {
  auto sock = std::make_unique<TDClientSock>();
  TVClientSock* self = &h;
  // A release past the maximum of 1 simply fails: a signalled semaphore
  // means "something arrived since the last drain".
  sock->OnGotData = [self](TDClientSock&) { self->hGotDataSem->Release(1); };
  // The end of the connection wakes a waiting request too: no reply can
  // come any more.
  sock->OnDisconnect = [self](TDClientSock&) { self->hGotDataSem->Release(1); };
  return sock;
}

// A fresh connection to the same device in place of the handle's. The
// device answers a request on the connection it came in on, so nothing it
// sends for an earlier request can reach the new one. 2250 when the device
// cannot be reached again within the time-out, or KNT_Disconnect has begun.
DWORD Renew(TVClientSock& h) {
  std::unique_ptr<TDClientSock> old = NewClientSock(h);
  if (!Replace(h, old)) return NERR_NOT_CONNECTED;
  old.reset();  // shut down, both threads joined
  Drain(h);
  if (h.ClientSock->ConnectTo(h.Host, h.Port, h.Timeout)) return NERR_NOT_CONNECTED;
  return ERROR_SUCCESS;
}

// Before a request: the replies still owed are skipped as far as they have
// come. Bytes beyond them came unasked, and a connection out of step may
// yet deliver a reply to an earlier request: either way the connection is
// dropped for a fresh one, unless it is down already (then no reply can come
// at all). What is left on a connection in step is the start of a reply
// still owed.
DWORD Resync(TVClientSock& h, bool dropped) {
  if (DWORD rc = Gather(h)) return rc;
  SkipOwed(h);
  if (h.bInStep && (h.nOwed > 0 || h.InBuf2.empty())) return ERROR_SUCCESS;
  h.InBuf2.clear();
  h.nOwed = 0;
  return dropped ? ERROR_SUCCESS : Renew(h);
}

}  // namespace

DWORD ExchangeRequest(TVClientSock& h, std::string request, uint32_t k, std::string& reply) {
  Drain(h);
  const bool dropped = !h.ClientSock->Connected();
  if (DWORD rc = Resync(h, dropped)) return rc;
  h.bInStep = false;  // until this request's reply is taken or owed
  h.ClientSock->PostSendStr(std::move(request));
  try {
    return WaitReply(h, k, dropped, reply);
  } catch (const std::bad_alloc&) {
    return ERROR_READ_FAULT;
  }
}

DWORD ClassifyReply(TVClientSock& h, const std::string& reply, const char* expected,
                    std::string& payload) {
  std::string code = reply.substr(1, 4);
  payload = reply.size() > 5 ? reply.substr(5) : std::string();
  if (code == expected) return ERROR_SUCCESS;
  if (code == "_Err") {
    SetLastError(static_cast<DWORD>(ErrPayloadToInt(payload)));
    return ERROR_BAD_NET_RESP;
  }
  h.InBuf2.clear();
  h.bInStep = false;
  return ERROR_INVALID_DATA;
}

DWORD MapDropped(const TVClientSock& h, DWORD result) {
  if (result == ERROR_TIMEOUT && !h.ClientSock->Connected()) return NERR_NOT_CONNECTED;
  return result;
}

namespace {

// A new handle connected to port 51936 + the selector's low four bits, or
// the failure of the connect (1222, 1203).
std::unique_ptr<TVClientSock> Connect(const std::string& host, uint16_t selector) {
  auto h = std::make_unique<TVClientSock>();
  h->ClientSock = NewClientSock(*h);
  h->ProCheck = kProCheck;
  h->PubCheck = kPubCheck;
  h->Timeout = kDefaultTimeout;
  h->hGotDataSem = std::make_unique<win::Semaphore>(0, 1);
  h->Host = host;
  h->Port = static_cast<uint16_t>(0xCAE0 | (selector & 0x0F));
  if (DWORD rc = h->ClientSock->ConnectTo(h->Host, h->Port)) throw win::ResultError(rc);
  Register(h.get());
  return h;
}

}  // namespace
}  // namespace kelnet

namespace kelnet::api {

uint32_t KNT_LogEnable() { return ERROR_SUCCESS; }

KNT_HANDLE KNT_Connect(const char* Host, uint16_t Selector) {
  return win::GuardedLastError(KNT_HANDLE{nullptr}, [&]() -> KNT_HANDLE {
    try {
      std::unique_ptr<TVClientSock> h = Connect(win::ReadTextFromCaller(Host), Selector);
      SetLastError(ERROR_SUCCESS);
      return h.release();
    } catch (const win::ResultError&) {
      throw;
    } catch (...) {
      // No memory or no thread for the connection.
      throw win::ResultError(ERROR_NOT_ENOUGH_MEMORY);
    }
  });
}

uint32_t KNT_Disconnect(KNT_HANDLE Handle) {
  return win::Guarded([&]() -> DWORD {
    TVClientSock* h = BeginClose(Handle);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    // A request inside another thread ends (2250) now that the connection
    // is down; the handle is freed after it has returned.
    EndClose(Handle);
    std::unique_ptr<TVClientSock> owner(h);
    // The threads release hGotDataSem: stop and join them before it goes.
    owner->ClientSock.reset();
    owner->hGotDataSem.reset();
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_SetTimeout(KNT_HANDLE Handle, int32_t Milliseconds) {
  return RunOnConnection(Handle, [&](TVClientSock& h) -> DWORD {
    if (Milliseconds <= 0) return ERROR_BAD_LENGTH;
    h.Timeout = static_cast<uint32_t>(Milliseconds);
    return ERROR_SUCCESS;
  });
}

}  // namespace kelnet::api
