// UTF-8 and UTF-16 conversion for the wide ("W") calls and the USB string
// descriptors. Invalid sequences become U+FFFD, so any input converts.
// Header-only, so the simulated hardware below the platform uses it too.
#pragma once
#include <string>
#include <string_view>

namespace win {
namespace text_detail {
constexpr char32_t kReplacement = 0xFFFD;

// One code point from `text` at `i`, advancing `i`.
inline char32_t decodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
  if (more < 0 || lead > 0xF4 || i + static_cast<size_t>(more) > text.size()) return kReplacement;
  char32_t cp = lead & (0x3F >> more);
  for (int k = 0; k < more; ++k, ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  bool bad = cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  return bad ? kReplacement : cp;
}

inline void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  int more = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  out.push_back(static_cast<char>(kLead[more] | (cp >> (6 * more))));
  for (int k = more - 1; k >= 0; --k)
    out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
}
}  // namespace text_detail

inline std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());  // UTF-8 takes a byte at least for each UTF-16 unit
  for (size_t i = 0; i < text.size();) {
    char32_t cp = text_detail::decodeUtf8(text, i);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

inline std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = text_detail::kReplacement;
    }
    text_detail::encodeUtf8(cp, out);
  }
  return out;
}

}  // namespace win
