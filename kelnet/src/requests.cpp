// The request exports: network settings, status, digital I/O and the raw
// exchange. Each holds its handle (HandleUse) and runs CheckHandle (6), the
// connected flag (2250), its own argument checks, the exchange and the reply
// classification; where it has an out size or count, 6, 2250, 24, 11, 58
// and 13 store 0 there while 1460, 30 and the 2250 that replaces 1460 leave
// it as the caller passed it.
#include <arpa/inet.h>

#include <algorithm>

#include "caller.h"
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
  WriteCallerInt(p, 0);
  return rc;
}

// After the exchange: the device's refusal and a wrong code zero the out
// count; a time-out or a lost connection leaves it.
DWORD ZeroedOnReply(int32_t* p, DWORD rc) {
  return rc == ERROR_BAD_NET_RESP || rc == ERROR_INVALID_DATA ? Zeroed(p, rc) : rc;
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

// False on a fault on the caller's text.
bool ReadAddress(const char* text, uint32_t& address) {
  std::string s;
  if (!ReadCallerText(text, s)) return false;
  address = inet_addr(s.c_str());
  return true;
}

// The start of a call with an in/out size: the handle and the connection
// (the size zeroed on failure), the size itself (998 on a fault), and a
// size of at least 1 (24, zeroed).
DWORD ReadSizeArg(const HandleUse& use, int32_t* pSize, int32_t& size) {
  if (DWORD rc = use.CheckConnected()) return Zeroed(pSize, rc);
  if (!ReadCallerInt(pSize, size)) return ERROR_NOACCESS;
  if (size <= 0) return Zeroed(pSize, ERROR_BAD_LENGTH);
  return ERROR_SUCCESS;
}

// Stores the payload's counted bytes, at most `room`, and their number.
DWORD CopyCounted(const std::string& payload, int32_t room, int32_t* pSize, void* pData) {
  size_t n = std::min<size_t>(static_cast<size_t>(room), static_cast<uint8_t>(payload[0]));
  std::string out = BytesAfterCount(payload, n);
  if (!win::CopyToCaller(pData, out.data(), n)) return Zeroed(pSize, ERROR_NOACCESS);
  WriteCallerInt(pSize, static_cast<int32_t>(n));
  return ERROR_SUCCESS;
}

DWORD ChangeOne(KNT_HANDLE handle, const char* text, const char* op) {
  HandleUse use(handle);
  if (DWORD rc = use.CheckConnected()) return rc;
  uint32_t address = 0;
  if (!ReadAddress(text, address)) return ERROR_NOACCESS;
  if (address == INADDR_NONE) return ERROR_INVALID_ADDRESS;
  std::string payload;
  return Transact(*use, op + Int32ToBytes(address), "W_OK", payload);
}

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

DWORD Status(KNT_HANDLE handle, bool ex, uint32_t selector, int32_t* pSize, void* pData) {
  HandleUse use(handle);
  int32_t size = 0;
  if (DWORD rc = ReadSizeArg(use, pSize, size)) return rc;
  std::string content = "RSta";
  if (ex) {
    if (selector > 255) return Zeroed(pSize, ERROR_BAD_FORMAT);
    content += EncodeFrame(std::string(1, static_cast<char>(selector)));
  }
  std::string payload;
  if (DWORD rc = Transact(*use, content, "R_OK", payload)) return ZeroedOnReply(pSize, rc);
  if (payload.empty()) return Zeroed(pSize, ERROR_SUCCESS);
  return CopyStatusReply(ex ? selector : 0, pSize, size, pData, std::move(payload));
}

DWORD ReadInputs(KNT_HANDLE handle, int32_t* pSize, void* pData, std::string content) {
  HandleUse use(handle);
  int32_t size = 0;
  if (DWORD rc = ReadSizeArg(use, pSize, size)) return rc;
  if (!ZeroCaller(pData, static_cast<size_t>(size))) return Zeroed(pSize, ERROR_NOACCESS);
  std::string payload;
  if (DWORD rc = Transact(*use, content, "R_OK", payload)) return ZeroedOnReply(pSize, rc);
  if (payload.empty()) return Zeroed(pSize, ERROR_SUCCESS);
  return CopyCounted(payload, size, pSize, pData);
}

}  // namespace
}  // namespace kelnet

namespace kelnet::api {

uint32_t KNT_ChangeDeviceIP(KNT_HANDLE Handle, const char* Address) {
  return Guarded([&] { return ChangeOne(Handle, Address, "ChIP"); });
}

uint32_t KNT_ChangeSubnet(KNT_HANDLE Handle, const char* Mask) {
  return Guarded([&] { return ChangeOne(Handle, Mask, "ChSN"); });
}

uint32_t KNT_ChangeGateway(KNT_HANDLE Handle, const char* Gateway) {
  return Guarded([&] { return ChangeOne(Handle, Gateway, "ChGW"); });
}

uint32_t KNT_ChangeNetworking(KNT_HANDLE Handle, const char* Address, const char* Mask,
                              const char* Gateway) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    if (DWORD rc = use.CheckConnected()) return rc;
    // All three texts are read before any is judged: a fault in any wins
    // over a bad address in another.
    uint32_t a[3] = {};
    bool ok = ReadAddress(Address, a[0]);
    ok = ReadAddress(Mask, a[1]) && ok;
    ok = ReadAddress(Gateway, a[2]) && ok;
    if (!ok) return ERROR_NOACCESS;
    for (uint32_t v : a) {
      if (v == INADDR_NONE) return ERROR_INVALID_ADDRESS;
    }
    std::string payload;
    return Transact(*use, "ChNW" + Int32ToBytes(a[0]) + Int32ToBytes(a[1]) + Int32ToBytes(a[2]),
                    "W_OK", payload);
  });
}

uint32_t KNT_GetStatus(KNT_HANDLE Handle, int32_t* pSize, void* pData) {
  return Guarded([&] { return Status(Handle, false, 0, pSize, pData); });
}

uint32_t KNT_GetStatusEx(KNT_HANDLE Handle, uint32_t Selector, int32_t* pSize, void* pData) {
  return Guarded([&] { return Status(Handle, true, Selector, pSize, pData); });
}

uint32_t KNT_DIO_Configure(KNT_HANDLE Handle, int32_t* pCount, const void* pConfig,
                           const void* pMask) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    int32_t count = 0;
    if (DWORD rc = ReadSizeArg(use, pCount, count)) return rc;
    const size_t n = static_cast<size_t>(count), masks = (n + 7) / 8;
    // "ChIO" + frame(config) + frame(mask) must fit one request frame.
    if (4 + 1 + n + 1 + masks > kMaxFrameContent) return Zeroed(pCount, ERROR_BAD_LENGTH);
    std::string config, mask;
    if (!ReadCallerBytes(pConfig, n, config)) return Zeroed(pCount, ERROR_NOACCESS);
    if (!ReadCallerBytes(pMask, masks, mask)) return ERROR_NOACCESS;
    std::string payload;
    DWORD rc = Transact(*use, "ChIO" + EncodeFrame(config) + EncodeFrame(mask), "W_OK",
                        payload);
    if (rc) return ZeroedOnReply(pCount, rc);
    WriteCallerInt(pCount, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_WriteAll(KNT_HANDLE Handle, int32_t* pCount, const void* pData) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    int32_t count = 0;
    if (DWORD rc = ReadSizeArg(use, pCount, count)) return rc;
    const size_t n = static_cast<size_t>(count);
    if (4 + 1 + n > kMaxFrameContent) return Zeroed(pCount, ERROR_BAD_LENGTH);
    std::string data;
    if (!ReadCallerBytes(pData, n, data)) return Zeroed(pCount, ERROR_NOACCESS);
    std::string payload;
    if (DWORD rc = Transact(*use, "WADO" + EncodeFrame(data), "W_OK", payload)) {
      return ZeroedOnReply(pCount, rc);
    }
    WriteCallerInt(pCount, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_Write1(KNT_HANDLE Handle, int32_t Point, uint8_t Value) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    if (DWORD rc = use.CheckConnected()) return rc;
    if (Point < 0 || Point > 47) return ERROR_INVALID_INDEX;
    std::string mask(6, '\0');
    mask[static_cast<size_t>(Point / 8)] = static_cast<char>(1u << (Point % 8));
    std::string values = Value != 0 ? mask : std::string(6, '\0');
    std::string payload;
    return Transact(*use, "WPDO" + EncodeFrame(mask + values), "W_OK", payload);
  });
}

uint32_t KNT_DIO_WriteMasked(KNT_HANDLE Handle, int32_t* pMaskLen, const void* pMask,
                             int32_t* pDataLen, const void* pData) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    if (DWORD rc = use.CheckConnected()) return Zeroed(pDataLen, rc);
    int32_t maskLen = 0, dataLen = 0;
    if (!ReadCallerInt(pMaskLen, maskLen) || !ReadCallerInt(pDataLen, dataLen) ||
        !WriteCallerInt(pMaskLen, maskLen) || !WriteCallerInt(pDataLen, dataLen)) {
      return ERROR_NOACCESS;
    }
    auto both = [&](DWORD rc) {
      WriteCallerInt(pMaskLen, 0);
      WriteCallerInt(pDataLen, 0);
      return rc;
    };
    if (maskLen <= 0 || dataLen <= 0) return both(ERROR_BAD_LENGTH);
    const size_t m = static_cast<size_t>(maskLen), d = static_cast<size_t>(dataLen);
    if (4 + 1 + m + d > kMaxFrameContent) return both(ERROR_BAD_LENGTH);
    std::string mask, data;
    if (!ReadCallerBytes(pMask, m, mask) || !ReadCallerBytes(pData, d, data)) {
      return both(ERROR_NOACCESS);
    }
    std::string payload;
    DWORD rc = Transact(*use, "WPDO" + EncodeFrame(mask + data), "W_OK", payload);
    if (rc == ERROR_BAD_NET_RESP || rc == ERROR_INVALID_DATA) return both(rc);
    if (rc) return rc;
    WriteCallerInt(pMaskLen, FirstByte(payload));
    WriteCallerInt(pDataLen, FirstByte(payload));
    return ERROR_SUCCESS;
  });
}

uint32_t KNT_DIO_ReadAll(KNT_HANDLE Handle, int32_t* pSize, void* pData) {
  return Guarded([&] { return ReadInputs(Handle, pSize, pData, "RADI"); });
}

uint32_t KNT_QVR_ReadAllWithLatch(KNT_HANDLE Handle, int32_t* pSize, void* pData, uint8_t Latch) {
  return Guarded([&] {
    return ReadInputs(Handle, pSize, pData, "RAWL" + EncodeFrame(std::string(1, static_cast<char>(Latch))));
  });
}

uint32_t KNT_DEB_StrToStr(KNT_HANDLE Handle, int32_t* pInSize, const void* pIn, int32_t* pOutSize,
                          void* pOut) {
  return Guarded([&]() -> DWORD {
    HandleUse use(Handle);
    int32_t outSize = 0, inSize = 0;
    if (DWORD rc = ReadSizeArg(use, pOutSize, outSize)) return rc;
    if (!ReadCallerInt(pInSize, inSize)) return Zeroed(pOutSize, ERROR_NOACCESS);
    const size_t n = inSize > 0 ? static_cast<size_t>(inSize) : 0;
    if (n > kMaxFrameContent) return Zeroed(pOutSize, ERROR_BAD_LENGTH);
    std::string in;
    if (!ReadCallerBytes(pIn, n, in) || !ProbeCaller(pOut, static_cast<size_t>(outSize))) {
      return Zeroed(pOutSize, ERROR_NOACCESS);
    }
    TVClientSock& h = *use;
    std::string reply;
    // The caller's bytes are the whole request; the reply is not classified.
    if (DWORD rc = ExchangeRequest(h, EncodeFrame(in), 1, reply)) return MapDropped(h, rc);
    size_t count = std::min(reply.size() - 1, static_cast<size_t>(outSize));
    if (!win::CopyToCaller(pOut, reply.data() + 1, count)) return Zeroed(pOutSize, ERROR_NOACCESS);
    WriteCallerInt(pOutSize, static_cast<int32_t>(count));
    return ERROR_SUCCESS;
  });
}

}  // namespace kelnet::api
