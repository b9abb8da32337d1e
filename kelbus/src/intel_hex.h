// Firmware text: the lines of a firmware list or of an Intel HEX file, and
// the HEX file's data records as load chunks.
//
// This file offers:
//   SplitFirmwareLines   text to lines; CR, LF and CR LF each end a line
//   THexChunk            one data record: load address and bytes
//   ParseIntelHex        the data records of a HEX file's lines, in file
//                        order, or nullopt for a file that must not be loaded
//
// Intel HEX facts the parser relies on:
// - A record is ":" then hex digit pairs: byte count, 16-bit address (high
//   byte first), record type, the data, and a checksum that makes the sum of
//   all the record's bytes 0 modulo 256.
// - Type 00 is data. Type 01 ends the file: what follows it is no part of
//   the image and is not read. Types 02 and 04 give an extended address (a
//   segment, or the upper 16 bits) for the data records after them: the
//   controller's 64 KB memory takes only an address of 0, two zero bytes;
//   any other would have the data land wrapped onto low memory. The start
//   addresses (types 03, 05) carry nothing for the memory. A data record of
//   no bytes carries nothing either: it makes no chunk.
// - One damaged record means a damaged image: a file with any record that
//   does not parse, whose byte count is not its data length or whose
//   checksum is wrong yields nothing, so no part of it is ever loaded. So
//   does a data record that runs past the controller's 64 KB, and an
//   extended address other than 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "these_utils.h"

namespace kelbus {

struct THexChunk {
  uint16_t Addr;
  std::string Data;
  friend bool operator==(const THexChunk&, const THexChunk&) = default;
};
using THexChunks = std::vector<THexChunk>;

// A text that ends with a line end gives one empty line more.
inline std::vector<std::string> SplitFirmwareLines(std::string_view Text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= Text.size(); ++i) {
    // The text's end counts as one more line end, so a last line without
    // one is kept.
    if (i < Text.size() && Text[i] != '\r' && Text[i] != '\n') continue;
    lines.emplace_back(Text.substr(start, i - start));
    if (i + 1 < Text.size() && Text[i] == '\r' && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

namespace intel_hex {

constexpr size_t RecordOverhead = 5;  // count, address (2), type, checksum
constexpr size_t TypeOffset = 3;
constexpr uint8_t DataRecord = 0x00;
constexpr uint8_t EndOfFileRecord = 0x01;
constexpr uint8_t ExtendedSegmentAddressRecord = 0x02;
constexpr uint8_t ExtendedLinearAddressRecord = 0x04;
constexpr size_t MemoryBytes = 0x10000;

// The record's bytes, or nullopt when it is not ":" and whole hex pairs of
// a consistent length and checksum.
inline std::optional<std::string> RecordBytes(std::string_view line) {
  if (line.size() < 1 + 2 * RecordOverhead || line[0] != ':' || line.size() % 2 == 0 ||
      !IsHexString(line.substr(1)))
    return std::nullopt;
  std::string bytes = HexStrToBytes(line.substr(1));
  uint8_t sum = 0;
  for (char b : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
  if (sum != 0 || size_t{static_cast<uint8_t>(bytes[0])} != bytes.size() - RecordOverhead)
    return std::nullopt;
  return bytes;
}

// An extended-address record that leaves the data records where their own
// 16-bit addresses put them: its data two zero bytes.
inline bool KeepsAddressesLow(std::string_view bytes) {
  constexpr size_t DataOffset = TypeOffset + 1;
  return bytes.size() == RecordOverhead + 2 && bytes[DataOffset] == 0 && bytes[DataOffset + 1] == 0;
}

}  // namespace intel_hex

inline std::optional<THexChunks> ParseIntelHex(const std::vector<std::string>& Lines) {
  using namespace intel_hex;
  THexChunks chunks;
  for (const std::string& line : Lines) {
    if (line.empty()) continue;
    const std::optional<std::string> bytes = RecordBytes(line);
    if (!bytes) return std::nullopt;
    const auto type = static_cast<uint8_t>((*bytes)[TypeOffset]);
    if (type == EndOfFileRecord) break;
    const bool extended = type == ExtendedSegmentAddressRecord || type == ExtendedLinearAddressRecord;
    if (extended && !KeepsAddressesLow(*bytes)) return std::nullopt;
    if (type != DataRecord || bytes->size() == RecordOverhead) continue;
    const auto addr = static_cast<uint16_t>(static_cast<uint8_t>((*bytes)[1]) << 8 |
                                            static_cast<uint8_t>((*bytes)[2]));
    std::string data = bytes->substr(4, bytes->size() - RecordOverhead);
    if (addr + data.size() > MemoryBytes) return std::nullopt;
    chunks.push_back({addr, std::move(data)});
  }
  return chunks;
}

}  // namespace kelbus
