// Kelbus: the text of an Intel HEX file, split into lines and parsed into
// the data records a bare controller is loaded with.
#include "kelbus/src/intel_hex.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = kelbus::SplitFirmwareLines(kelfuzz::Text(data, size));
  const std::optional<kelbus::THexChunks> chunks = kelbus::ParseIntelHex(lines);
  if (!chunks) return 0;
  size_t bytes = 0;
  for (const kelbus::THexChunk& chunk : *chunks) {
    // A record's byte count is one byte.
    kelfuzz::Require(chunk.Data.size() <= 255, "a data record holds at most 255 bytes");
    bytes += chunk.Data.size();
  }
  // Two hex digits a byte: an image never holds more than its text.
  kelfuzz::Require(2 * bytes <= size, "an image holds no more bytes than its text spells");
  return 0;
}
