// Shared steps of the request exports and the firmware upload.
#pragma once
#include <string>

#include "connection.h"
#include "win/base.h"

namespace kelnet {

// Frames `content` as one request, exchanges it (reply deadline k × Timeout)
// and classifies the reply against `expected`. A content over 255 bytes is
// refused with 24 instead of being cut and sent broken. 1460 becomes 2250
// when the connection dropped meanwhile.
DWORD Transact(TVClientSock& h, const std::string& content, const char* expected,
               std::string& payload);

// The firmware upload message from a HEX file's text: 0, 13 or 24.
DWORD BuildUpload(std::string text, std::string& message);

}  // namespace kelnet
