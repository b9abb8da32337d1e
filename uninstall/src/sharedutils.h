// Text routines of the uninstaller: the percent coding of package names on
// the command line and in registry key names, and the cut at a character.
// They work on bytes, so UTF-8 names pass through unchanged.
#pragma once
#include <string>
#include <string_view>

namespace uninstall {

// Every byte 0x00-0x20 and every "%", "/" and "\" becomes "%" and two
// upper-case hex digits; all other bytes are copied.
std::string PercentEncode(std::string_view text);
// "%" and two hex digits (either case) give that byte; "%" and two other
// characters are dropped, all three; a "%" with fewer than two characters
// after it ends the text there.
std::string PercentDecode(std::string_view text);
// The text before the first `c`, or all of it when `c` does not occur.
std::string CopyUntilChar(char c, std::string_view text);

// The text with each control byte shown as "\x" and two hex digits, so
// that a line written about a path stays one line.
std::string PrintableText(std::string_view text);

// ASCII upper case, as the names in logs and folders are compared.
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);

}  // namespace uninstall
