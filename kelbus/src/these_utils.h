// The library's small text utilities: hexadecimal text to numbers and
// bytes, character search and split, and the byte swap of a word.
//
// Texts are 8-bit strings; positions are 1-based, 0 meaning "not found", as
// the callers count them.
//
// This file offers:
//   SwapWordBytes   a word with its two bytes exchanged
//   CharPosFrom     the first position of a character at or after a start
//   SplitAtChar     a text cut at the first occurrence of a character
//   IsHexString     every character a hex digit (true for an empty text)
//   HexDigitValue   one hex digit's value; EHexError for anything else
//   HexStrToBytes   digit pairs to bytes
//   HexStrToInt     digits to a 32-bit value, keeping the low 32 bits
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelbus {

// A character that is not a hex digit where one is needed.
struct EHexError : std::runtime_error {
  explicit EHexError(char c)
      : std::runtime_error(std::string("Invalid hex character \"") + c + "\"") {}
};

inline uint16_t SwapWordBytes(uint16_t Value) {
  return static_cast<uint16_t>((Value >> 8) | (Value << 8));
}

// Start is 1 or more.
inline size_t CharPosFrom(char C, std::string_view S, size_t Start) {
  if (Start == 0 || Start > S.size()) return 0;
  const size_t at = S.find(C, Start - 1);
  return at == std::string_view::npos ? 0 : at + 1;
}

// Without C: Left = S, Right empty, result 0.
inline size_t SplitAtChar(std::string_view S, char C, std::string& Left, std::string& Right) {
  const size_t at = CharPosFrom(C, S, 1);
  if (at == 0) {
    Left = S;
    Right.clear();
    return 0;
  }
  Left = S.substr(0, at - 1);
  Right = S.substr(at);
  return at;
}

inline bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline bool IsHexString(std::string_view S) {
  for (char c : S)
    if (!IsHexDigit(c)) return false;
  return true;
}

inline uint8_t HexDigitValue(char Digit) {
  if (Digit >= '0' && Digit <= '9') return static_cast<uint8_t>(Digit - '0');
  if (Digit >= 'A' && Digit <= 'F') return static_cast<uint8_t>(Digit - 'A' + 10);
  if (Digit >= 'a' && Digit <= 'f') return static_cast<uint8_t>(Digit - 'a' + 10);
  throw EHexError(Digit);
}

// An odd number of digits fails on the missing last digit (a NUL).
inline std::string HexStrToBytes(std::string_view S) {
  std::string bytes((S.size() + 1) / 2, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) {
    const char low = 2 * k + 1 < S.size() ? S[2 * k + 1] : '\0';
    bytes[k] = static_cast<char>(HexDigitValue(S[2 * k]) << 4 | HexDigitValue(low));
  }
  return bytes;
}

inline uint32_t HexStrToInt(std::string_view S) {
  uint32_t value = 0;
  for (char c : S) value = value << 4 | HexDigitValue(c);
  return value;
}

}  // namespace kelbus
