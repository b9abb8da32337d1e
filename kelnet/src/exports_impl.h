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

// What a read export stores from a reply's payload, which is not empty: the
// bytes after its count byte, as many as the count says (zeros where the
// payload holds fewer) but at most `room`, and their number in *pSize.
DWORD CopyCounted(const std::string& payload, int32_t room, int32_t* pSize, void* pData);
// The status exports' payload: for selector 0 a frame inside the reply
// frame, for the others the status bytes themselves, counted or not; then
// as CopyCounted with room `size`.
DWORD CopyStatusReply(uint32_t selector, int32_t* pSize, int32_t size, void* pData,
                      std::string payload);

// The firmware upload message from a HEX file's text: 0, 13 or 24.
DWORD BuildUpload(std::string text, std::string& message);

}  // namespace kelnet
