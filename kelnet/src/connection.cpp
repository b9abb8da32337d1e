// KNT_Connect, KNT_Disconnect, KNT_SetTimeout, KNT_LogEnable and the
// exchange steps every request export is built from.
#include "connection.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "caller.h"
#include "exports_impl.h"
#include "frame.h"
#include "win/callermem.h"

namespace kelnet {

static_assert(std::is_standard_layout_v<TVClientSock>);

DWORD CheckHandle(const void* handle) {
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  auto base = static_cast<const char*>(handle);
  // Both tags in one read of the record's front, ProCheck to PubCheck.
  constexpr size_t kPro = offsetof(TVClientSock, ProCheck), kPub = offsetof(TVClientSock, PubCheck);
  static_assert(kPro == 0 && kPub > kPro);
  char front[kPub + sizeof(uint32_t)];
  if (!win::CopyFromCaller(front, base, sizeof front)) return ERROR_INVALID_HANDLE;
  uint32_t pro = 0, pub = 0;
  std::memcpy(&pro, front + kPro, sizeof pro);
  std::memcpy(&pub, front + kPub, sizeof pub);
  return pro == kProCheck && pub == kPubCheck ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD CheckConnected(const void* handle) {
  if (DWORD rc = CheckHandle(handle)) return rc;
  return static_cast<const TVClientSock*>(handle)->ClientSock->Connected() ? ERROR_SUCCESS
                                                                            : NERR_NOT_CONNECTED;
}

namespace {

DWORD WaitReply(TVClientSock& h, uint32_t k, std::string& reply) {
  reply.clear();
  // A 64-bit steady clock: a long time-out can neither wrap nor fail at once.
  const uint64_t deadline = GetTickCount64() + uint64_t{k} * h.Timeout;
  for (;;) {
    std::string frame = TakeFrame(h.InBuf2);
    // A frame already present wins even past the deadline: it is looked at
    // before the clock.
    if (frame.size() > 1) {
      reply = std::move(frame);
      return ERROR_SUCCESS;
    }
    int64_t remaining = static_cast<int64_t>(deadline) - static_cast<int64_t>(GetTickCount64());
    if (remaining < 0) return ERROR_TIMEOUT;
    if (frame.size() == 1) continue;  // an empty frame (00) is skipped
    h.hGotDataSem->Wait(static_cast<DWORD>(remaining));
    h.InBuf2 += h.ClientSock->ReceiveStr();
  }
}

}  // namespace

DWORD ExchangeRequest(TVClientSock& h, std::string request, uint32_t k, std::string& reply) {
  // Drain: a signal left from an earlier arrival must not end this wait
  // before its own reply comes.
  while (h.hGotDataSem->Wait(0) == WAIT_OBJECT_0) continue;
  // Whatever came meanwhile (a late reply to an earlier request included)
  // stays in front: it is taken as this request's reply.
  h.InBuf2 += h.ClientSock->ReceiveStr();
  h.ClientSock->PostSendStr(std::move(request));
  try {
    return WaitReply(h, k, reply);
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

}  // namespace kelnet

namespace kelnet::api {

uint32_t KNT_LogEnable() { return ERROR_SUCCESS; }

KNT_HANDLE KNT_Connect(const char* Host, uint16_t Selector) {
  try {
    std::string host;
    if (!ReadCallerText(Host, host)) {
      SetLastError(ERROR_NOACCESS);
      return nullptr;
    }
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
    const uint16_t port = static_cast<uint16_t>(0xCAE0 | (Selector & 0x0F));
    if (DWORD rc = h->ClientSock->ConnectTo(host, port)) {
      SetLastError(rc);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h.release();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

uint32_t KNT_Disconnect(KNT_HANDLE Handle) {
  if (DWORD rc = CheckHandle(Handle)) return rc;
  std::unique_ptr<TVClientSock> h(static_cast<TVClientSock*>(Handle));
  h->ProCheck = 0;
  h->PubCheck = 0;
  // The threads release hGotDataSem: stop and join them before it goes.
  h->ClientSock.reset();
  h->hGotDataSem.reset();
  return ERROR_SUCCESS;
}

uint32_t KNT_SetTimeout(KNT_HANDLE Handle, int32_t Milliseconds) {
  if (DWORD rc = CheckConnected(Handle)) return rc;
  if (Milliseconds <= 0) return ERROR_BAD_LENGTH;
  static_cast<TVClientSock*>(Handle)->Timeout = static_cast<uint32_t>(Milliseconds);
  return ERROR_SUCCESS;
}

}  // namespace kelnet::api
