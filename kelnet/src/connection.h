// The connection handle TVClientSock: the handle-kind tags, the
// reply wait within a deadline and the reply classification that every
// request export and the firmware upload are built from.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "client_sock.h"
#include "win/base.h"
#include "win/sync.h"

namespace kelnet {

inline constexpr uint32_t kProCheck = 0x5C81D234;
inline constexpr uint32_t kPubCheck = 0xBE4F6552;
inline constexpr uint32_t kDefaultTimeout = 2000;

// Fields in the handle's documented order. Standard layout, so CheckHandle can read the
// two tags at known offsets through the caller-memory helper.
struct TVClientSock {
  uint32_t ProCheck = 0;
  std::unique_ptr<TDClientSock> ClientSock;
  std::string InBuf2;
  std::unique_ptr<win::Semaphore> hGotDataSem;  // count 0, maximum 1
  uint32_t Timeout = kDefaultTimeout;
  uint32_t PubCheck = 0;
};

// The handle behind a KNT_HANDLE that CheckHandle accepted.
inline TVClientSock& AsClient(void* handle) { return *static_cast<TVClientSock*>(handle); }

// 0 when `handle` carries both tags; 6 for null, a foreign pointer or one
// whose tags cannot be read.
DWORD CheckHandle(const void* handle);

// CheckHandle, then the connection must be up: 0, 6 or 2250.
DWORD CheckConnected(const void* handle);

// Posts `request` and waits up to k × Timeout ms for a reply frame:
// 0, 1460 or 30.
DWORD ExchangeRequest(TVClientSock& h, std::string request, uint32_t k, std::string& reply);

// Success (0) with the payload after the reply code, 58 after "_Err" (its
// number in the last error) or 13 after any other code (InBuf2 cleared).
DWORD ClassifyReply(TVClientSock& h, const std::string& reply, const char* expected,
                    std::string& payload);

// 1460 becomes 2250 when the connection has dropped meanwhile.
DWORD MapDropped(const TVClientSock& h, DWORD result);

}  // namespace kelnet
