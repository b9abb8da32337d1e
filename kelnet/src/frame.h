// The device protocol's frame: one length byte L (0-255) and
// L bytes of content. Pure byte helpers, shared with the tests.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelnet {

inline constexpr size_t kMaxFrameContent = 255;

// The value's bytes in memory order (little-endian); an address from
// inet_addr thus gives its bytes in network order.
inline std::string Int32ToBytes(uint32_t value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

// A payload of 256 bytes or more keeps its first 255; the
// request exports refuse such payloads with 24 before they get here.
inline std::string EncodeFrame(std::string_view payload) {
  size_t n = payload.size() < kMaxFrameContent ? payload.size() : kMaxFrameContent;
  std::string f;
  f.reserve(n + 1);
  f.push_back(static_cast<char>(n));
  f.append(payload.substr(0, n));
  return f;
}

// Removes and returns the first whole frame (length byte included); empty
// when the buffer does not yet hold one.
inline std::string TakeFrame(std::string& buffer) {
  if (buffer.empty()) return {};
  size_t whole = 1 + static_cast<uint8_t>(buffer[0]);
  if (buffer.size() < whole) return {};
  std::string f = buffer.substr(0, whole);
  buffer.erase(0, whole);
  return f;
}

// Drops the empty frames (each a lone 00 length byte) at the front of the
// buffer, all in one pass: a peer may send any number of them.
inline void DropEmptyFrames(std::string& buffer) {
  buffer.erase(0, std::min(buffer.find_first_not_of('\0'), buffer.size()));
}

// The "_Err" payload: up to its first four bytes, little-endian.
inline int32_t ErrPayloadToInt(std::string_view payload) {
  uint32_t v = 0;
  for (size_t i = 0; i < payload.size() && i < 4; ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
  }
  return static_cast<int32_t>(v);
}

}  // namespace kelnet
