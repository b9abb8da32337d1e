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

// Takes the handle out of use for new holds and clears its tags; null when
// it is not a live handle.
TVClientSock* BeginClose(const void* handle) {
  Registry& r = Handles();
  std::lock_guard guard(r.lock);
  auto it = r.handles.find(handle);
  if (it == r.handles.end() || it->second.closing) return nullptr;
  it->second.closing = true;
  auto* h = static_cast<TVClientSock*>(const_cast<void*>(handle));
  h->ProCheck = 0;
  h->PubCheck = 0;
  return h;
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
  return h_->ClientSock->Connected() ? ERROR_SUCCESS : NERR_NOT_CONNECTED;
}

HandleUse::~HandleUse() {
  if (h_ == nullptr) return;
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

// `dropped`: the connection was down before the last Gather, so everything
// it delivered is in InBuf2 and no reply can come.
DWORD WaitReply(TVClientSock& h, uint32_t k, bool dropped, std::string& reply) {
  reply.clear();
  // A 64-bit steady clock: a long time-out can neither wrap nor fail at once.
  const uint64_t deadline = GetTickCount64() + uint64_t{k} * h.Timeout;
  for (;;) {
    DropEmptyFrames(h.InBuf2);
    std::string frame = TakeFrame(h.InBuf2);
    // A frame already present wins even past the deadline: it is looked at
    // before the clock.
    if (!frame.empty()) {
      reply = std::move(frame);
      return ERROR_SUCCESS;
    }
    int64_t remaining = static_cast<int64_t>(deadline) - static_cast<int64_t>(GetTickCount64());
    if (remaining < 0) return ERROR_TIMEOUT;
    if (dropped) return ERROR_TIMEOUT;
    // Woken by an arrival or by the end of the read thread.
    h.hGotDataSem->Wait(static_cast<DWORD>(remaining));
    dropped = !h.ClientSock->Connected();
    if (DWORD rc = Gather(h)) return rc;
  }
}

}  // namespace

DWORD ExchangeRequest(TVClientSock& h, std::string request, uint32_t k, std::string& reply) {
  // Drain: a signal left from an earlier arrival must not end this wait
  // before its own reply comes.
  while (h.hGotDataSem->Wait(0) == WAIT_OBJECT_0) continue;
  const bool dropped = !h.ClientSock->Connected();
  // Whatever came meanwhile (a late reply to an earlier request included)
  // stays in front: it is taken as this request's reply.
  if (DWORD rc = Gather(h)) return rc;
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
  h->ClientSock = std::make_unique<TDClientSock>();
  h->ProCheck = kProCheck;
  h->PubCheck = kPubCheck;
  h->Timeout = kDefaultTimeout;
  h->hGotDataSem = std::make_unique<win::Semaphore>(0, 1);
  TVClientSock* self = h.get();
  // A release past the maximum of 1 simply fails: a signalled semaphore
  // means "something arrived since the last drain".
  h->ClientSock->OnGotData = [self](TDClientSock&) { self->hGotDataSem->Release(1); };
  // The end of the connection wakes a waiting request too: no reply can
  // come any more.
  h->ClientSock->OnDisconnect = [self](TDClientSock&) { self->hGotDataSem->Release(1); };
  const uint16_t port = static_cast<uint16_t>(0xCAE0 | (selector & 0x0F));
  if (DWORD rc = h->ClientSock->ConnectTo(host, port)) throw win::ResultError(rc);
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
    // A request inside another thread ends (2250) once the connection is
    // down; the handle is freed after it has returned.
    h->ClientSock->Disconnect();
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
