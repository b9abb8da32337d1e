// Kelnet: a firmware file's text made into the upload message, which is then
// checked as the device checks it: a header frame with the record count and
// check word, one frame per record, a closing frame.
#include "exports_impl.h"
#include "frame.h"
#include "support.h"

namespace {

uint32_t LittleEndian(std::string_view bytes) {
  uint32_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

void CheckMessage(std::string message) {
  std::string header = kelnet::TakeFrame(message);
  kelfuzz::Require(header.size() == 11 && header.substr(1, 4) == "Upld", "the message opens with Upld");
  uint16_t sum = static_cast<uint16_t>(LittleEndian(std::string_view(header).substr(9, 2)));
  uint32_t records = 0;
  std::string frame;
  while ((frame = kelnet::TakeFrame(message)).substr(1, 4) == "UDat") {
    for (char c : frame.substr(5)) sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(c));
    ++records;
  }
  kelfuzz::Require(frame == std::string("\x06UFin\0\0", 7) && message.empty(),
                   "the message closes with UFin");
  kelfuzz::Require(records == LittleEndian(std::string_view(header).substr(5, 4)),
                   "the header counts the records sent");
  kelfuzz::Require(sum == 0, "the check word makes the records' sum 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message;
  const DWORD rc = kelnet::BuildUpload(std::string(kelfuzz::Text(data, size)), message);
  kelfuzz::Require(rc == ERROR_SUCCESS || rc == ERROR_INVALID_DATA || rc == ERROR_BAD_LENGTH,
                   "a file gives a message, 13 or 24");
  if (rc == ERROR_SUCCESS) CheckMessage(std::move(message));
  return 0;
}
