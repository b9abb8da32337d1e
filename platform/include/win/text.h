// UTF-8 and UTF-16 conversion for the wide ("W") calls. Invalid sequences
// become U+FFFD, so any input converts.
#pragma once
#include <string>
#include <string_view>

#include "win/base.h"

namespace win {
KEL_PLATFORM_API std::u16string Utf8ToUtf16(std::string_view text);
KEL_PLATFORM_API std::string Utf16ToUtf8(std::u16string_view text);
}  // namespace win
