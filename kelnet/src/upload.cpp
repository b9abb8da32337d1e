// KNT_UploadFirmwareFile: every data record of an Intel HEX file, checked
// and summed, sent as one message: a header frame with the record count and
// check word, one frame per record, a closing frame.
#include <algorithm>
#include <string_view>
#include <vector>

#include "api.h"
#include "exports_impl.h"
#include "frame.h"
#include "win/files.h"

namespace kelnet {
namespace {

// Far above any firmware image in Intel HEX text.
constexpr size_t kMaxFileSize = size_t{16} << 20;

bool IsUpperHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// LF becomes CR, the text is split at CR and empty lines are dropped.
std::vector<std::string> SplitLines(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '\r');
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Types 02 and 04 give an extended address (a segment, or the upper 16
// bits) for the data records after them, which are sent without it: only an
// address of 0, two zero bytes, leaves the data where the device puts it.
bool IsExtendedAddress(std::string_view line) {
  return line.compare(7, 2, "02") == 0 || line.compare(7, 2, "04") == 0;
}

bool KeepsAddressesLow(std::string_view line) {
  return line.size() == 15 && line.compare(0, 3, ":02") == 0 && line.compare(9, 4, "0000") == 0;
}

std::string LittleEndian(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

// Builds the upload message from the file's text, up to its end-of-file
// record: 0, 13 (short or malformed data record, an extended address other
// than 0) or 24 (a record that does not fit its frame). An image runs to
// megabytes: the message is laid out once, in place.
DWORD BuildUpload(std::string text, std::string& message) {
  const std::vector<std::string> lines = SplitLines(std::move(text));
  constexpr size_t kHeader = 1 + 4 + 4 + 2;
  size_t size = kHeader + 7;
  for (const std::string& line : lines) size += 5 + line.size();
  message.clear();
  message.reserve(size);
  message.resize(kHeader);  // filled in once the records are counted
  uint16_t sum = 0;
  uint32_t records = 0;
  bool malformed = false, tooLong = false;
  for (const std::string& line : lines) {
    if (line.size() < 9) {
      malformed = true;
      continue;
    }
    // The end-of-file record ends the image: lines after it (another
    // image appended, leftovers of an editor) are not part of it.
    if (line.compare(7, 2, "01") == 0) break;
    if (IsExtendedAddress(line) && !KeepsAddressesLow(line)) malformed = true;
    if (line.compare(7, 2, "00") != 0) continue;  // only data records are sent
    if (line[0] != ':' || !IsUpperHex(std::string_view(line).substr(1))) {
      malformed = true;
      continue;
    }
    for (char c : line) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(c));
    // A record over 251 characters does not fit its frame; cut to fit it
    // would be a broken one, so it is refused (24) and nothing is sent.
    if (4 + line.size() > kMaxFrameContent) {
      tooLong = true;
      continue;
    }
    message.push_back(static_cast<char>(4 + line.size()));
    message += "UDat";
    message += line;
    ++records;
  }
  if (malformed) return ERROR_INVALID_DATA;
  if (tooLong) return ERROR_BAD_LENGTH;
  const uint16_t check = static_cast<uint16_t>(0x10000 - sum);
  message.replace(0, kHeader,
                  EncodeFrame("Upld" + LittleEndian(records, 4) + LittleEndian(check, 2)));
  message += EncodeFrame(std::string("UFin\0\0", 6));
  return ERROR_SUCCESS;
}

}  // namespace kelnet

namespace kelnet::api {

uint32_t KNT_UploadFirmwareFile(KNT_HANDLE Handle, const char* FileName) {
  return RunOnConnection(Handle, [&](TVClientSock& h) -> DWORD {
    std::string text, message, reply, payload;
    // A fault on the name is a failure to read the file: 5.
    const std::string name = win::ReadTextFromCaller(FileName, ERROR_ACCESS_DENIED);
    if (DWORD rc = win::ReadRegularFile(name.c_str(), kMaxFileSize, text)) return rc;
    if (DWORD rc = BuildUpload(std::move(text), message)) return rc;
    // One posted string; the device answers after the closing frame, so the
    // reply deadline is twice the handle's time-out.
    if (DWORD rc = ExchangeRequest(h, std::move(message), 2, reply)) return MapDropped(h, rc);
    return ClassifyReply(h, reply, "W_OK", payload);
  });
}

}  // namespace kelnet::api
