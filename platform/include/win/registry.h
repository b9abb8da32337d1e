// The registry, read from the file named by KEL_REGISTRY (the Windows
// registry export format: "[HKEY_LOCAL_MACHINE\...]" key lines, then
// "Name"="text" and "Name"=dword:0000000a values). Names compare without
// regard to case. An unset variable or an absent file is an empty registry.
// Every opened key sees the file as it is at each query.
//
// A value line is taken only when it is whole: a quoted name, "=", then a
// quoted text with nothing after it or "dword:" with exactly eight hex
// digits. Any other line under a key (a malformed value, a kind nobody here
// reads) is passed over: no call sees it, and a rewrite keeps it as it was.
// A name with a NUL in it makes its line malformed: no call could name it.
// Values are listed in file order; a name given twice keeps its first place
// and its last data. A value name is what it is in UTF-16, as a listing
// hands it out (bytes of the file that are no UTF-8 become U+FFFD): every
// name a listing gives reads and deletes its value, and names alike in
// UTF-16 are one value. A registry file that is not a regular file of at
// most 16 MiB is read as an empty registry and never rewritten.
//
// The file is parsed once and kept while it stays the same (the same device
// and inode, size and modification time); a changed file is read again.
//
// Writes rewrite the file whole: the new text goes to a temporary file beside
// it, which then replaces it by rename, so a reader never sees half a file.
// A registry file that is a link stays one: the file it leads to is the one
// replaced. Each rewrite, from its read to its rename, holds an advisory lock
// (flock) on the file "<registry file>.lock" beside the file replaced,
// created when missing, so rewrites by several processes at once lose none
// of each other's changes.
#pragma once
#include "win/base.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

// ERROR_FILE_NOT_FOUND for a key that does not exist; opening never creates.
// The key keeps the access asked for: reading values needs KEY_QUERY_VALUE,
// deleting them KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise).
KEL_PLATFORM_API LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired,
                                    HKEY* result);
// A REG_SZ value comes as UTF-16 with its terminating NUL. With data null
// only the size is reported; ERROR_MORE_DATA when *dataSize is too small.
KEL_PLATFORM_API LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type,
                                       BYTE* data, DWORD* dataSize);
// The value at `index` in file order: its name (in *nameSize characters of
// room, NUL included; the length without the NUL comes back), its type and
// data as RegQueryValueExW gives them. ERROR_NO_MORE_ITEMS past the last;
// ERROR_MORE_DATA when the name or the data does not fit.
KEL_PLATFORM_API LONG RegEnumValueW(HKEY key, DWORD index, char16_t* valueName, DWORD* nameSize,
                                    DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
// Removes every line of the value under the key (all its copies, if it is
// listed twice), leaving the rest of the file as it was.
KEL_PLATFORM_API LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
KEL_PLATFORM_API LONG RegCloseKey(HKEY key);
