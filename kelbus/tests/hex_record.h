// Intel HEX records as a firmware file holds them, for the firmware tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kelbus_test {

// ":" and the record's bytes in hex digits (upper or lower case): byte
// count, address high byte first, type, data, and the checksum that makes
// the bytes sum to 0.
inline std::string HexRecord(uint8_t type, uint16_t addr, const std::vector<uint8_t>& data,
                             bool lowerCase = false) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(addr >> 8),
                             static_cast<uint8_t>(addr), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(static_cast<uint8_t>(-sum));
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text = ":";
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace kelbus_test
