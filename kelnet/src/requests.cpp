// The request exports: network settings, status, digital I/O and the raw
// exchange. Each runs on its connection (RunOnConnection): CheckHandle (6), the
// connected flag (2250), its own argument checks, the exchange and the reply
// classification; where it has an out size or count, 6, 2250, 24, 11, 58
// and 13 store 0 there while 1460, 30 and the 2250 that replaces 1460 leave
// it as the caller passed it.
#include <arpa/inet.h>

#include <algorithm>

#include "api.h"
#include "exports_impl.h"
#include "frame.h"

namespace kelnet {

DWORD Transact(TVClientSock& h, const std::string& content, const char* expected,
               std::string& payload) {
  if (content.size() > kMaxFrameContent) return ERROR_BAD_LENGTH;
  std::string reply;
  if (DWORD rc = ExchangeRequest(h, EncodeFrame(content), 1, reply)) return MapDropped(h, rc);
  return ClassifyReply(h, reply, expected, payload);
}

namespace {

// Stores 0 in an out count, ignoring a fault there, and passes rc on.
DWORD Zeroed(int32_t* p, DWORD rc) {
  StoreCount(p, 0);
  return rc;
}

// After the exchange: the device's refusal and a wrong code zero the out
// count; a time-out or a lost connection leaves it.
DWORD ZeroedOnReply(int32_t* p, DWORD rc) {
  return rc == ERROR_BAD_NET_RESP || rc == ERROR_INVALID_DATA ? Zeroed(p, rc) : rc;
}

// Runs a step on caller memory; a fault in it (998) stores 0 in the out
// count as well.
template <class Step>
auto ZeroedOnFault(int32_t* count, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const win::ResultError&) {
    StoreCount(count, 0);
    throw;
  }
}

// `size` bytes of caller memory; every caller of it has bounded the size by
// a frame first.
std::string CallerBytes(const void* p, size_t size) {
  std::string bytes(size, '\0');
  win::ReadFromCaller(bytes.data(), p, size);
  return bytes;
}

// The prologue of an export with an in/out size: RunOnConnection (the size
// zeroed on 6 and 2250), then the size itself (998 on a fault), which must be
// at least 1 (24, zeroed). Runs body(handle, size).
template <class Body>
DWORD RunWithSize(KNT_HANDLE handle, int32_t* pSize, Body&& body) noexcept {
  return RunOnConnection(handle, pSize, [&](TVClientSock& h) -> DWORD {
    const int32_t size = win::LoadFromCaller(pSize);
    if (size <= 0) return Zeroed(pSize, ERROR_BAD_LENGTH);
    return body(h, size);
  });
}

// The payload's first byte: the device's count, 0 for an empty payload.
int32_t FirstByte(const std::string& payload) {
  return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
}

// n bytes after the count byte of `payload`; the bytes the payload does not
// hold read as zeros (a count byte larger than what follows, kept on
// purpose), so the device's count never reads past the reply.
std::string BytesAfterCount(const std::string& payload, size_t n) {
  std::string out(n, '\0');
  size_t have = payload.size() > 1 ? payload.size() - 1 : 0;
  std::copy_n(payload.begin() + 1, std::min(n, have), out.begin());
  return out;
}

// The address in a caller's text as inet_addr reads it; 998 on a fault.
uint32_t ReadAddress(const char* text) { return inet_addr(win::ReadTextFromCaller(text).c_str()); }

}  // namespace

DWORD CopyCounted(const std::string& payload, int32_t room, int32_t* pSize, void* pData) {
  size_t n = std::min<size_t>(static_cast<size_t>(room), static_cast<uint8_t>(payload[0]));
  std::string out = BytesAfterCount(payload, n);
  ZeroedOnFault(pSize, [&] { win::WriteToCaller(pData, out.data(), n); });
  StoreCount(pSize, static_cast<int32_t>(n));
  return ERROR_SUCCESS;
}

namespace {

DWORD ChangeOne(KNT_HANDLE handle, const char* text, const char* op) {
  return RunOnConnection(handle, [&](TVClientSock& h) -> DWORD {
    const uint32_t address = ReadAddress(text);
    if (address == INADDR_NONE) return ERROR_INVALID_ADDRESS;
    std::string payload;
    return Transact(h, op + Int32ToBytes(address), "W_OK", payload);
  });
}

}  // namespace

DWORD CopyStatusReply(uint32_t selector, int32_t* pSize, int32_t size, void* pData,
                      std::string payload) {
  const bool single = static_cast<uint8_t>(payload[0]) == payload.size() - 1;
  if (selector == 0) {
    // Selector 0 answers with a frame inside the reply frame.
    if (single) payload.erase(0, 1);
    payload.append(256, '\0');
  } else if (!single) {
    payload = EncodeFrame(payload);
  }
  return CopyCounted(payload, size, pSize, pData);
}

namespace {

DWORD Status(KNT_HANDLE handle, bool ex, uint32_t selector, int32_t* pSize, void* pData) {
  return RunWithSize(handle, pSize, [&](TVClientSock& h, int32_t size) -> DWORD {
    std::string content = "RSta";
    if (ex) {
      if (selector > 255) return Zeroed(pSize, ERROR_BAD_FORMAT);
      content += EncodeFrame(std::string(1, static_cast<char>(selector)));
    }
    std::string payload;
    if (DWORD rc = Transact(h, content, "R_OK", payload)) return ZeroedOnReply(pSize, rc);
    if (payload.empty()) return Zeroed(pSize, ERROR_SUCCESS);
    return CopyStatusReply(ex ? selector : 0, pSize, size, pData, std::move(payload));
  });
}

DWORD ReadInputs(KNT_HANDLE handle, int32_t* pSize, void* pData, const std::string& content) {
  return RunWithSize(handle, pSize, [&](TVClientSock& h, int32_t size) -> DWORD {
    ZeroedOnFault(pSize, [&] { win::ZeroCaller(pData, static_cast<size_t>(size)); });
    std::string payload;
    if (DWORD rc = Transact(h, content, "R_OK", payload)) return ZeroedOnReply(pSize, rc);
    if (payload.empty()) return Zeroed(pSize, ERROR_SUCCESS);
    return CopyCounted(payload, size, pSize, pData);
  });
}

}  // namespace
}  // namespace kelnet

namespace kelnet::api {

uint32_t KNT_ChangeDeviceIP(KNT_HANDLE Handle, const char* Address) {
  return ChangeOne(Handle, Address, "ChIP");
}

uint32_t KNT_ChangeSubnet(KNT_HANDLE Handle, const char* Mask) {
  return ChangeOne(Handle, Mask, "ChSN");
}

uint32_t KNT_ChangeGateway(KNT_HANDLE Handle, const char* Gateway) {
  return ChangeOne(Handle, Gateway, "ChGW");
}

uint32_t KNT_ChangeNetworking(KNT_HANDLE Handle, const char* Address, const char* Mask,
                              const char* Gateway) {
  return RunOnConnection(Handle, [&](TVClientSock& h) -> DWORD {
    // All three texts are read before any is judged: a fault in any wins
    // over a bad address in another.
    const uint32_t a[3] = {ReadAddress(Address), ReadAddress(Mask), ReadAddress(Gateway)};
    for (uint32_t v : a) {
      if (v == INADDR_NONE) return ERROR_INVALID_ADDRESS;
    }
    std::string payload;
    return Transact(h, "ChNW" + Int32ToBytes(a[0]) + Int32ToBytes(a[1]) + Int32ToBytes(a[2]),
                    "W_OK", payload);
  });
}

uint32_t KNT_GetStatus(KNT_HANDLE Handle, int32_t* pSize, void* pData) {
  return Status(Handle, false, 0, pSize, pData);
}

uint32_t KNT_GetStatusEx(KNT_HANDLE Handle, uint32_t Selector, int32_t* pSize, void* pData) {
  return Status(Handle, true, Selector, pSize, pData);
}

uint32_t KNT_DIO_Configure(KNT_HANDLE Handle, int32_t* pCount, const void* pConfig,
                           const void* pMask) {
  return RunWithSize(Handle, pCount, [&](TVClientSock& h, int32_t count) -> DWORD {
    const size_t n = static_cast<size_t>(count), masks = (n + 7) / 8;
    // "ChIO" + frame(config) + frame(mask) must fit one request frame.
    if (4 + 1 + n + 1 + masks > kMaxFrameContent) return Zeroed(pCount, ERROR_BAD_LENGTH);
    const std::string config = ZeroedOnFault(pCount, [&] { return CallerBytes(pConfig, n); });
    const std::string mask = CallerBytes(pMask, masks);
    std::string payload;
    DWORD rc = Transact(h, "ChIO" + EncodeFrame(config) + EncodeFrame(mask), "W_OK", payload);
    if (rc) return ZeroedOnReply(pCount, rc);
    StoreCount(pCount, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_WriteAll(KNT_HANDLE Handle, int32_t* pCount, const void* pData) {
  return RunWithSize(Handle, pCount, [&](TVClientSock& h, int32_t count) -> DWORD {
    const size_t n = static_cast<size_t>(count);
    if (4 + 1 + n > kMaxFrameContent) return Zeroed(pCount, ERROR_BAD_LENGTH);
    const std::string data = ZeroedOnFault(pCount, [&] { return CallerBytes(pData, n); });
    std::string payload;
    if (DWORD rc = Transact(h, "WADO" + EncodeFrame(data), "W_OK", payload)) {
      return ZeroedOnReply(pCount, rc);
    }
    StoreCount(pCount, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_Write1(KNT_HANDLE Handle, int32_t Point, uint8_t Value) {
  return RunOnConnection(Handle, [&](TVClientSock& h) -> DWORD {
    if (Point < 0 || Point > 47) return ERROR_INVALID_INDEX;
    std::string mask(6, '\0');
    mask[static_cast<size_t>(Point / 8)] = static_cast<char>(1u << (Point % 8));
    std::string values = Value != 0 ? mask : std::string(6, '\0');
    std::string payload;
    return Transact(h, "WPDO" + EncodeFrame(mask + values), "W_OK", payload);
  });
}

uint32_t KNT_DIO_WriteMasked(KNT_HANDLE Handle, int32_t* pMaskLen, const void* pMask,
                             int32_t* pDataLen, const void* pData) {
  // 6 and 2250 zero the data length only.
  return RunOnConnection(Handle, pDataLen, [&](TVClientSock& h) -> DWORD {
    const int32_t maskLen = win::LoadFromCaller(pMaskLen);
    const int32_t dataLen = win::LoadFromCaller(pDataLen);
    win::StoreToCaller(pMaskLen, maskLen);
    win::StoreToCaller(pDataLen, dataLen);
    auto both = [&](DWORD rc) {
      StoreCount(pMaskLen, 0);
      StoreCount(pDataLen, 0);
      return rc;
    };
    if (maskLen <= 0 || dataLen <= 0) return both(ERROR_BAD_LENGTH);
    const size_t m = static_cast<size_t>(maskLen), d = static_cast<size_t>(dataLen);
    if (4 + 1 + m + d > kMaxFrameContent) return both(ERROR_BAD_LENGTH);
    std::string bytes;
    try {
      bytes = CallerBytes(pMask, m) + CallerBytes(pData, d);
    } catch (const win::ResultError& fault) {
      return both(fault.code);
    }
    std::string payload;
    DWORD rc = Transact(h, "WPDO" + EncodeFrame(bytes), "W_OK", payload);
    if (rc == ERROR_BAD_NET_RESP || rc == ERROR_INVALID_DATA) return both(rc);
    if (rc) return rc;
    StoreCount(pMaskLen, FirstByte(payload));
    StoreCount(pDataLen, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_ReadAll(KNT_HANDLE Handle, int32_t* pSize, void* pData) {
  return ReadInputs(Handle, pSize, pData, "RADI");
}

uint32_t KNT_QVR_ReadAllWithLatch(KNT_HANDLE Handle, int32_t* pSize, void* pData, uint8_t Latch) {
  return ReadInputs(Handle, pSize, pData,
                    "RAWL" + EncodeFrame(std::string(1, static_cast<char>(Latch))));
}

uint32_t KNT_DEB_StrToStr(KNT_HANDLE Handle, int32_t* pInSize, const void* pIn, int32_t* pOutSize,
                          void* pOut) {
  return RunWithSize(Handle, pOutSize, [&](TVClientSock& h, int32_t outSize) -> DWORD {
    const int32_t inSize = ZeroedOnFault(pOutSize, [&] { return win::LoadFromCaller(pInSize); });
    const size_t n = inSize > 0 ? static_cast<size_t>(inSize) : 0;
    if (n > kMaxFrameContent) return Zeroed(pOutSize, ERROR_BAD_LENGTH);
    const std::string in = ZeroedOnFault(pOutSize, [&] {
      std::string bytes = CallerBytes(pIn, n);
      win::ProbeCallerReadable(pOut, static_cast<size_t>(outSize));
      return bytes;
    });
    std::string reply;
    // The caller's bytes are the whole request; the reply is not classified.
    if (DWORD rc = ExchangeRequest(h, EncodeFrame(in), 1, reply)) return MapDropped(h, rc);
    const size_t count = std::min(reply.size() - 1, static_cast<size_t>(outSize));
    ZeroedOnFault(pOutSize, [&] { win::WriteToCaller(pOut, reply.data() + 1, count); });
    StoreCount(pOutSize, static_cast<int32_t>(count));
    return ERROR_SUCCESS;
  });
}

}  // namespace kelnet::api
