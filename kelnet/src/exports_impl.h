// Shared steps of the request exports and the firmware upload, and the result
// codes that the platform header does not name.
#pragma once
#include <cstdint>
#include <string>

#include "connection.h"
#include "kelnet.h"
#include "win/base.h"

namespace kelnet {

inline constexpr DWORD ERROR_BAD_FORMAT = 11;    // a status selector above 255
inline constexpr DWORD ERROR_BAD_NET_RESP = 58;  // the device answered "_Err"

// Frames `content` as one request, exchanges it (reply deadline k × Timeout)
// and classifies the reply against `expected`. A content over 255 bytes is
// refused with 24 instead of being cut and sent broken. 1460 becomes 2250
// when the connection dropped meanwhile.
DWORD Transact(TVClientSock& h, const std::string& content, const char* expected,
               std::string& payload);

// Runs an export body; an exception never crosses the C boundary (1359).
template <class Body>
uint32_t Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

}  // namespace kelnet

namespace kelnet {
// The firmware upload message from a HEX file's text: 0, 13 or 24.
DWORD BuildUpload(std::string text, std::string& message);
}  // namespace kelnet
