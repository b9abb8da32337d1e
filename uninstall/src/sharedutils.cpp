/*
 * Byte-wise text helpers: percent coding, cutting text at a character, escaping control bytes, and
 * ASCII-only case folding. Bytes of 0x80 and above are never changed, so UTF-8 text keeps its
 * multibyte sequences.
 */
#include "sharedutils.h"

#include <algorithm>
#include <cstdio>

namespace uninstall {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The space is included: "My App" becomes "My%20App" and "a/b" becomes "a%2Fb".
    if (byte <= 0x20 || c == '%' || c == '/' || c == '\\') {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    // A trailing "%" or "%4" stops decoding, dropping the rest.
    if (text.size() - i < 3) break;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    // Invalid digits still consume all three characters: "%zzA" gives "A".
    if (high >= 0 && low >= 0) out.push_back(static_cast<char>(high << 4 | low));
    i += 3;
  }
  return out;
}

std::string CopyUntilChar(char c, std::string_view text) {
  return std::string(text.substr(0, text.find(c)));
}

std::string PrintableText(std::string_view text) {
  std::string shown;
  for (unsigned char c : text) {
    // Only bytes below 0x20 and 0x7F are escaped; bytes of 0x80 and above pass through.
    if (c >= 0x20 && c != 0x7F) {
      shown.push_back(static_cast<char>(c));
      continue;
    }
    char escaped[5];
    // Five bytes hold the backslash, the "x", two digits and the null.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    shown += escaped;
  }
  return shown;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  // The size check comes first; case is folded for ASCII letters only.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace uninstall
